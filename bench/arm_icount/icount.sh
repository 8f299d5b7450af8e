#!/usr/bin/env bash
# Counts the instructions of the engine's apply (raw and LZMA delta) and of
# inflate and deflate (level 6) on the ARM core and on the host, each under
# its user-mode emulator with one instruction per translation block and one
# log line per instruction executed (-singlestep -d exec,nochain). A mode's
# count less the count of "setup" (fixture loading alone) is the work's.
# Usage: icount.sh [ARM_BUILD_DIR]   (default build/arm, after `make arm`)
set -euo pipefail
arm_dir=$(cd "${1:-build/arm}" && pwd)
fixtures=$arm_dir/tests/arm/fixtures
arm_prog=$arm_dir/bench/arm_icount/icount_arm
host_prog=$arm_dir/host-fixtures/bench/arm_icount/icount_host
for f in "$arm_prog" "$host_prog" "$fixtures/bench_old.bin"; do
  [ -e "$f" ] || { echo "icount: $f missing (run make arm)" >&2; exit 1; }
done
cd "$fixtures"

# count EMULATOR... PROGRAM MODE: instructions executed.
count() {
  "$@" >/dev/null 2>&1 || { echo "icount: $* failed" >&2; exit 1; }
  local emu=$1
  shift
  "$emu" -singlestep -d exec,nochain -D /dev/fd/3 "$@" 3>&1 1>/dev/null 2>/dev/null | grep -c '^Trace'
}

arm_base=$(count qemu-arm -cpu arm1136 "$arm_prog" setup)
host_base=$(count qemu-x86_64 "$host_prog" setup)
printf '%-8s %10s %10s %12s %12s %10s %10s\n' work out_bytes in_bytes arm_instr host_instr arm/byte host/byte
for mode in raw lzma inflate deflate; do
  # The programs print "MODE out_bytes in_bytes" (semihosting writes to stderr).
  read -r _ out in < <(qemu-arm -cpu arm1136 "$arm_prog" "$mode" 2>&1)
  arm=$(( $(count qemu-arm -cpu arm1136 "$arm_prog" "$mode") - arm_base ))
  host=$(( $(count qemu-x86_64 "$host_prog" "$mode") - host_base ))
  printf '%-8s %10d %10d %12d %12d %10s %10s\n' "$mode" "$out" "$in" "$arm" "$host" \
    "$(awk -v a="$arm" -v n="$out" 'BEGIN { printf "%.1f", a / n }')" \
    "$(awk -v a="$host" -v n="$out" 'BEGIN { printf "%.1f", a / n }')"
done
