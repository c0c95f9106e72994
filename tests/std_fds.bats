#!/usr/bin/env bats
# Descriptors 0-2 closed on a board whose /dev has no null node: the tool must
# still hold them, do its command and report on the descriptors it has; and
# when a descriptor limit leaves no room to hold them, say so. The /dev cases
# need root for a private mount namespace. ZIDIZ and ZIDIZ_SIM name the built
# binary and simulator.

setup() {
    board=$BATS_TEST_TMPDIR/board
    log=$BATS_TEST_TMPDIR/log
    printf 'pin 0 1 0 LED0\npin 1 0 1 BTN0\n' >"$board"
}

# nodev REDIRECT ARGS...: runs zidiz with /dev emptied and REDIRECT applied.
nodev() {
    unshare -m true 2>/dev/null || skip "needs a private mount namespace (root, unshare)"
    local redirect=$1
    shift
    unshare -m bash -c 'mount -t tmpfs none /dev && eval "\"\$@\" $0"' "$redirect" \
        env ZIDIZ_SIM_BOARD="$board" ZIDIZ_SIM_LOG="$log" LD_PRELOAD="$ZIDIZ_SIM" "$ZIDIZ" "$@"
}

@test "with no /dev/null, a closed stdin or stderr still lets the command run" {
    run nodev '2>&-' get BTN0
    [ "$status" -eq 0 ]
    [ "$output" = high ]
    run nodev '<&-' get BTN0
    [ "$status" -eq 0 ]
    [ "$output" = high ]
}

@test "with no /dev/null and 0-2 closed, set still drives the pin" {
    rm -f "$log"
    run nodev '<&- >&- 2>&-' set LED0 high
    [ "$status" -eq 0 ]
    [ "$(paste -sd';' "$log")" = "open 0x802;ioctl 0x6701;ioctl 0x80046702;write 4 {0,1};close" ]
}

@test "with 0 and 2 closed and a limit of one descriptor, the run stops with one line on stdout" {
    for cmd in list 'get BTN0' 'set LED0 high'; do
        # shellcheck disable=SC2086 # cmd is the command's words
        run bash -c 'exec <&- 2>&-; ulimit -n 1; exec "$@"' _ \
            env ZIDIZ_SIM_BOARD="$board" LD_PRELOAD="$ZIDIZ_SIM" "$ZIDIZ" $cmd
        [ "$status" -eq 255 ]
        [ "$output" = "Could not hold standard descriptor 2 : Too many open files" ]
    done
}
