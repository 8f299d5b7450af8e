#!/usr/bin/env bash
# Firmware line coverage from a finished run of the coverage build:
#   tools/coverage_report.sh BUILD_DIR [JOBS]
# Writes BUILD_DIR/report/index.html (per file, line by line) and
# summary.txt, and prints the firmware's line coverage.
set -euo pipefail
build=${1:?usage: coverage_report.sh BUILD_DIR [JOBS]}
jobs=${2:-4}
cd "$(dirname "$0")/.."
command -v gcovr >/dev/null || { echo "coverage_report: gcovr is not installed (make deps)" >&2; exit 1; }
report="$build/report"
rm -rf "$report"
mkdir -p "$report"
# Firmware: everything that runs on the handset.
filter='(agent|board|codecs|engine|startup)/'
gcovr --root . --object-directory "$build" -j "$jobs" --filter "$filter" \
      --html-details "$report/index.html" --txt "$report/summary.txt" --print-summary > "$report/gcovr.log"
summary=$(grep '^lines:' "$report/gcovr.log")
echo "firmware line coverage: ${summary#lines: }"
echo "report: $report/index.html"
