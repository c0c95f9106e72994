#!/usr/bin/env bats
# The simulated pin driver itself: it must see what a faulty tool does to the
# device, refuse a board description it can't honour, and keep levels across
# concurrent runs. PROBE drives the device step by step (tests/sim/probe.c);
# ZIDIZ and ZIDIZ_SIM name the built binary and simulator.

setup() {
    board=$BATS_TEST_TMPDIR/board
    log=$BATS_TEST_TMPDIR/log
    printf 'pin 0 1 0 LED0\npin 1 1 0 LED1\n' >"$board"
}

# sim PROGRAM ARGS...: runs it against $board with the call log in $log.
sim() {
    ZIDIZ_SIM_BOARD=$board ZIDIZ_SIM_LOG=$log LD_PRELOAD=$ZIDIZ_SIM "$@"
}

calls() { paste -sd';' "$log"; }

@test "copies of the device descriptor are followed to the last close" {
    for copy in dup dup2 dup3 fcntl; do
        rm -f "$log"
        run sim "$PROBE" open "$copy" count write close
        [ "$status" -eq 0 ]
        [ "$output" = 2 ]
        [ "$(calls)" = "open 0x802;ioctl 0x6701;write 4 {1,1};close" ] || { echo "$copy: $(calls)"; false; }
    done
}

@test "bytes that reach the device behind the simulator are reported" {
    run sim "$PROBE" open raw close
    [ "$(calls)" = "open 0x802;!raw write 8;close" ]
    rm -f "$log"
    run sim "$PROBE" open stdio close
    [ "$(calls)" = "open 0x802;!raw write 18;close" ]
}

@test "bytes still in the device at exit are reported" {
    run sim "$PROBE" open raw
    [ "$(calls)" = "open 0x802;!raw write 8" ]
}

@test "the device opened on a standard descriptor is reported" {
    sim "$PROBE" open close >&-
    [ "$(calls)" = "open 0x802;!device on fd 1;close" ]
}

@test "a bad board description stops the run and names its line" {
    while IFS='|' read -r line why; do
        printf 'pin 0 1 0 A\n%s\n' "$line" >"$board"
        run sim "$ZIDIZ" list
        [ "$status" -eq 97 ] || { echo "$line: status $status"; false; }
        [ "$output" = "zidiz_sim: board rejected: $board:2: $why: $line" ] || { echo "$output"; false; }
    done <<'CASES'
fail read EFOO|unknown errno
fail read 0|unknown errno
fail read 4096|unknown errno
fail seek EIO|unknown call
fail read|missing or overlong word
return open 3|unknown call
return read 2147483648|value not an int
return count 2|a count of 0 or more is set with count N
pin 65536 1 0 X|idx not in 0..65535
pin -1 1 0 X|idx not in 0..65535
pin 1 256 0 X|direction not in 0..255
pin 1 1|level not in 0..255
pin x 1 0|idx not in 0..65535
count -1|count not in 0..2147483647
count +5|count not in 0..2147483647
count  5|count not in 0..2147483647
count 2147483648|count not in 0..2147483647
count 5 6|trailing text
read_order forward|unknown directive
read_bytes 2147483648|byte count not in 0..2147483647
map_fill all|unknown directive
read_level 0 65536|level not in 0..65535
pin 0 1 0 \x1Z|\x needs two hex digits
pin 0 1 0 \x-1|\x needs two hex digits
pin 0 1 0 \x 9|\x needs two hex digits
pin 0 1 0 A\x|\x needs two hex digits
speed 9|unknown directive
CASES
}

@test "a carriage return is refused, not read into a label" {
    printf 'pin 0 1 0 LED0\r\n' >"$board"
    run sim "$ZIDIZ" list
    [ "$status" -eq 97 ]
    [[ $output == *"carriage return"* ]]
}

@test "lines as long as the kernel driver takes, no NUL, one trailing space after a keyword" {
    { printf 'pin 0 1 0 '; printf '%4086s\n' '' | tr ' ' L; } >"$board"
    run sim "$ZIDIZ" list
    [ "$output" = "0 LLLLLLLLLLLLLLLL output low" ]
    { printf 'pin 0 1 0 '; printf '%4087s\n' '' | tr ' ' L; } >"$board"
    run sim "$ZIDIZ" list
    [ "$status" -eq 97 ] && [[ $output == *"line too long"* ]]
    printf 'pin 0 1 0 A\0B\n' >"$board"
    run sim "$ZIDIZ" list
    [ "$status" -eq 97 ] && [[ $output == *"NUL byte"* ]]
    printf 'pin 0 1 0 A\nmap_fill none \nread_order reverse \n' >"$board"
    run sim "$ZIDIZ" list
    [ "$status" -eq 0 ]
}

@test "a bad board is refused even by a run that never opens the device" {
    printf 'count x\n' >"$board"
    run sim "$ZIDIZ" set
    [ "$status" -eq 97 ]
}

@test "concurrent runs lose no level in the state file" {
    for ((i = 0; i < 40; i++)); do echo "pin $i 1 0 P$i"; done >"$board"
    export ZIDIZ_SIM_STATE=$BATS_TEST_TMPDIR/state
    for ((i = 0; i < 40; i++)); do sim "$ZIDIZ" set "P$i" high & done
    wait
    run sim "$ZIDIZ" list
    [ "$status" -eq 0 ]
    [ "$(grep -c ' output high$' <<<"$output")" -eq 40 ] || { echo "$output"; false; }
}
