#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite; then runs
# it once more under AddressSanitizer and UndefinedBehaviorSanitizer and
# once under ThreadSanitizer, and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
bash scripts/build.sh
ctest --test-dir build --output-on-failure --timeout 300 -j2
bash scripts/checked-tests.sh build-asan address,undefined -DQUERN_FUZZ=ON
bash scripts/checked-tests.sh build-tsan thread
bash scripts/fuzz.sh build-asan 30
