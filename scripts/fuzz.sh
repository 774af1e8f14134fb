#!/usr/bin/env bash
# Runs every fuzz target side by side for SECONDS (default 30), each from its
# seeds in fuzz/corpus/<target> plus what earlier runs in DIR found. The
# build in DIR must have been configured with -DQUERN_FUZZ=ON (clang). A
# crash, a failed check, a leak or a hang (10 s for one input) fails the
# run and leaves the input in DIR/fuzz-findings.
#   fuzz.sh DIR [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
seconds=${2:-30}
targets=(session stls_auth user_table delivery lmtp_data)
cmake --build "$dir" --target "${targets[@]/%/_fuzzer}"
mkdir -p "$dir/fuzz-findings"
pids=()
for target in "${targets[@]}"; do
    found=$dir/fuzz-corpus/$target
    mkdir -p "$found"
    options=(-max_total_time="$seconds" -timeout=10 -close_fd_mask=3 -print_final_stats=1
             -artifact_prefix="$dir/fuzz-findings/$target-")
    if [ -f "fuzz/$target.dict" ]; then
        options+=(-dict="fuzz/$target.dict")
    fi
    "$dir/fuzz/${target}_fuzzer" "${options[@]}" "$found" "fuzz/corpus/$target" >"$dir/fuzz-$target.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
    if wait "${pids[$i]}"; then
        echo "fuzz ${targets[$i]}: $(grep -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' "$dir/fuzz-${targets[$i]}.log")"
    else
        status=1
        echo "fuzz ${targets[$i]} FAILED:"
        tail -n 60 "$dir/fuzz-${targets[$i]}.log"
        # The run hid the target's own output; a rerun of each finding shows
        # which check failed.
        for finding in "$dir/fuzz-findings/${targets[$i]}-"*; do
            [ -e "$finding" ] && { "$dir/fuzz/${targets[$i]}_fuzzer" "$finding" 2>&1 | grep -v "^INFO" | head -n 40 || true; }
        done
    fi
done
exit $status
