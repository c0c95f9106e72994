#!/usr/bin/env bats
# Descriptors 0-2 closed on a board whose /dev has no null node: the tool must
# still hold them, do its command and report on the descriptors it has.
# Needs root for a private mount namespace. ZIDIZ and ZIDIZ_SIM name the built
# binary and simulator.

setup() {
    unshare -m true 2>/dev/null || skip "needs a private mount namespace (root, unshare)"
    board=$BATS_TEST_TMPDIR/board
    log=$BATS_TEST_TMPDIR/log
    printf 'pin 0 1 0 LED0\npin 1 0 1 BTN0\n' >"$board"
}

# nodev REDIRECT ARGS...: runs zidiz with /dev emptied and REDIRECT applied.
nodev() {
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
