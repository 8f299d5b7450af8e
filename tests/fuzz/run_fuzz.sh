#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build at once, one core each, for
# SECONDS, from seed corpora made here (the build's own builders and the
# inputs kept under tests/fuzz/seeds). Prints one line per target with its
# run time and executions; exits non-zero when a target found something
# (the input is in OUT/<target>/findings) or did not run.
#
# usage: tests/fuzz/run_fuzz.sh [SECONDS] [OUT] [TARGET...]
#   defaults 600, build/fuzz-runs and every target: unit_store package
#   deployment_package inflate
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-600}
out=${2:-$src/build/fuzz-runs}
shift $(($# < 2 ? $# : 2))
all="unit_store package deployment_package inflate"
targets=${*:-$all}
for t in $targets; do
  case " $all " in *" $t "*) ;; *) echo "run_fuzz: unknown target $t" >&2; exit 2 ;; esac
done
b=$src/build/fuzz
case $secs in '' | *[!0-9]*) echo "run_fuzz: SECONDS must be a number" >&2; exit 2 ;; esac
for t in tests/fuzz/fuzz_unit_store tests/fuzz/fuzz_package tests/engine_fuzz/fuzz_deployment_package \
         tests/codecs/fuzz_inflate tests/fuzz/fuzz_unit_store_driver tools/fotapack/fotapack \
         tools/dp_builder/dp_builder tools/delta_builder/fota-delta; do
  [ -x "$b/$t" ] || { echo "run_fuzz: $b/$t missing (make fuzz first)" >&2; exit 2; }
done
rm -rf "$out"
mkdir -p "$out"
tmp=$out/seed-work
mkdir -p "$tmp"

# Unit store: the valid store input and the inputs that found faults.
mkdir -p "$out/unit_store/corpus"
"$b/tests/fuzz/fuzz_unit_store_driver" --write-seeds "$out/unit_store/corpus"
cp "$src"/tests/fuzz/seeds/unit_store/* "$out/unit_store/corpus/"

# Update package: both layouts with a delta and an image, and a bare
# version text.
mkdir -p "$out/package/corpus"
head -c 64 /dev/zero | tr '\0' '\042' >"$tmp/delta64"
head -c 16 /dev/zero | tr '\0' '\146' >"$tmp/delta16"
printf '\001' >"$tmp/pre"
printf '\002' >"$tmp/post"
for layout in 0 1; do
  "$b/tools/fotapack/fotapack" --out "$out/package/corpus/layout$layout" --unsigned --layout $layout \
    --delta "2:$tmp/delta64:4096" --delta "6:$tmp/delta16" --sw SW --variant EU --revision R1 \
    --pre "$tmp/pre" --post "$tmp/post" >/dev/null
done
printf '<?xml version="1.0"?>\n<source>\n <software><revision>A</revision></software>\n <customization><variant>B</variant><revision>C</revision></customization>\n</source>\n' \
  >"$out/package/corpus/version_text"

# Deployment package: a real image delta and a bare delta head, whole and
# in every malformed variant.
mkdir -p "$out/deployment_package/corpus"
python3 - "$tmp/old" "$tmp/new" <<'EOF'
import random, sys
r = random.Random(7)
old = bytes(r.randrange(256) for _ in range(12288))
new = old[:4096] + bytes(r.randrange(256) for _ in range(2048)) + old[-6144:]
open(sys.argv[1], "wb").write(old)
open(sys.argv[2], "wb").write(new)
EOF
"$b/tools/delta_builder/fota-delta" "$tmp/old" "$tmp/new" "$tmp/image.delta" >/dev/null
dpb=$b/tools/dp_builder/dp_builder
"$dpb" --delta "$tmp/image.delta" --old "$tmp/old" --new "$tmp/new" --out "$out/deployment_package/corpus/image" >/dev/null
for m in $("$dpb" 2>&1 | sed -n 's/^malformed variants: //p'); do
  "$dpb" --delta "$tmp/image.delta" --old "$tmp/old" --new "$tmp/new" --malform "$m" \
    --out "$out/deployment_package/corpus/image-$m" >/dev/null
done

# Inflate: raw, zlib and gzip streams behind the four control bytes.
mkdir -p "$out/inflate/corpus"
python3 - "$out/inflate/corpus" <<'EOF'
import random, sys, zlib
random.seed(31)
words = [b"flash", b"block", b"sector", b"image", b"delta", b"page", b"spare", b"commit"]
text = b" ".join(random.choice(words) for _ in range(1800))
for flavour, wbits in ((0, -15), (1, 15), (2, 31)):
    for level in (0, 1, 6, 9):
        c = zlib.compressobj(level, zlib.DEFLATED, wbits)
        stream = c.compress(text) + c.flush()
        for room4, cut in ((2250, 37), (100, 0)):
            head = bytes([flavour, room4 & 255, room4 >> 8, cut])
            open(f"{sys.argv[1]}/f{flavour}-l{level}-r{room4}", "wb").write(head + stream)
EOF

run() {  # name binary max_len
  local name=$1 bin=$2 len=$3
  mkdir -p "$out/$name/findings"
  "$bin" -max_total_time="$secs" -max_len="$len" -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$out/$name/findings/" "$out/$name/corpus" >"$out/$name/log" 2>&1
}
declare -A bin=([unit_store]=tests/fuzz/fuzz_unit_store [package]=tests/fuzz/fuzz_package
                [deployment_package]=tests/engine_fuzz/fuzz_deployment_package [inflate]=tests/codecs/fuzz_inflate)
declare -A len=([unit_store]=34818 [package]=16384 [deployment_package]=65536 [inflate]=65536)
for name in $targets; do run "$name" "$b/${bin[$name]}" "${len[$name]}" & done
wait || true

status=0
for name in $targets; do
  log=$out/$name/log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  found=$(find "$out/$name/findings" -type f | wc -l)
  echo "$name: ${took:-?} s, ${runs:-?} executions, $found findings"
  if [ "$found" -ne 0 ] || [ -z "$took" ]; then status=1; fi
done
exit $status
