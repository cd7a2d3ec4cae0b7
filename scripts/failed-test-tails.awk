# Prints the last lines of each failed test's output from a CTest LastTest*.log, so that a long
# run's log ends with what went wrong instead of burying it among hundreds of passing tests.
# Usage: awk -v keep=60 -f scripts/failed-test-tails.awk build/Testing/Temporary/LastTest.log
/^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name) }
/^<end of output>$/ { capturing = 0; next }
capturing { lines[n++] = $0; next }
/^Output:$/ { getline; capturing = 1; n = 0; next }
/^Test (Failed|Not Run)|^Test .*(aborted|Timeout|Exception)/ || /^Test Failed/ {
    printf "==== %s: %s (last %d lines of its output)\n", name, $0, (n < keep ? n : keep)
    for (i = (n > keep ? n - keep : 0); i < n; i++) print lines[i]
}
