# shellcheck shell=bash
# Shared by the check_* scripts: count named checks and report them in the
# runners' closing-line form. Sourced, not run.

passed=0 failed=0

# check NAME EXPR: EXPR is evaluated in the caller's variables. Returns
# EXPR's verdict, so that a caller can stop when later checks need this one.
check() {
    if eval "$2"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL $1"
        return 1
    fi
}

# Prints the counts and returns the scripts' exit status.
summary() {
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ]
}
