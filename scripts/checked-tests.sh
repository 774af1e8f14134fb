#!/usr/bin/env bash
# Builds everything with sanitizers into a directory of its own and runs the
# whole suite there; the integration tests then run the checked programs.
# Every report, from a test or from any program it started, is written to
# DIR/sanitizer-reports and fails the run.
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

reports=$(pwd)/$dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:detect_leaks=1:strict_string_checks=1"
export LSAN_OPTIONS="log_path=$reports/lsan"
export UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1"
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
