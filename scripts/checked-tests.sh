#!/usr/bin/env bash
# Builds everything with sanitizers into a directory of its own and runs the
# whole suite there; the integration tests then run the checked programs.
# The programs and tests write every report to DIR/sanitizer-reports,
# however they were started; any report there fails the run.
#   checked-tests.sh DIR SANITIZERS [CMAKE-OPTION...]
#   checked-tests.sh build-asan address,undefined
#   checked-tests.sh build-tsan thread
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
sanitizers=$2
shift 2
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUERN_SANITIZE="$sanitizers" "$@" >/dev/null
cmake --build "$dir"

reports=$(cd "$dir" && pwd)/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# Programs may run as another user (a mail transfer agent's pipe).
chmod 1777 "$reports"
status=0
ctest --test-dir "$dir" --output-on-failure --timeout 300 -j2 || status=$?
if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
        echo "=== $report"
        cat "$report"
    done
    echo "sanitizer reports in $reports" >&2
    exit 1
fi
exit $status
