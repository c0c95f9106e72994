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
        [[ $line == '#'* ]] && continue
        # The message shows a control byte as the description would write it.
        shown=${line//<TAB>/\\x09} shown=${shown//<CR>/\\x0d}
        line=${line//<TAB>/$'\t'} line=${line//<CR>/$'\r'}
        printf 'pin 0 1 0 A\n%s\n' "$line" >"$board"
        run sim "$ZIDIZ" list
        if [[ $why == 'simulator-only: '* ]]; then
            [ "$status" -ne 97 ] || { echo "$line: refused: $output"; false; }
            continue
        fi
        [ "$status" -eq 97 ] || { echo "$line: status $status"; false; }
        [ "$output" = "zidiz_sim: board rejected: $board:2: $why: $shown" ] || { echo "$output"; false; }
    done <"$BATS_TEST_DIRNAME/../boards/refused.lines"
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

@test "a line without end is refused in bounded memory, and shown cut" {
    # A hole reads as NUL bytes: 300 MB of one line, on no disk.
    echo 'pin 0 1 0 A' >"$board" && truncate -s +300M "$board" && printf '\npin 1 1 0 B\n' >>"$board"
    for path in "$board" /dev/zero; do
        run bash -c 'ulimit -v 200000 && exec "$@"' sh env ZIDIZ_SIM_BOARD="$path" LD_PRELOAD="$ZIDIZ_SIM" "$ZIDIZ" list
        [ "$status" -eq 97 ] && [[ $output == "zidiz_sim: board rejected: $path:"[12]": line too long: " ]] ||
            { echo "$path: status $status: ${output:0:200}"; false; }
    done
    { echo 'pin 0 1 0 A'; printf '%5000s\n' '' | tr ' ' x; } >"$board"
    run sim "$ZIDIZ" list
    [ "$output" = "zidiz_sim: board rejected: $board:2: line too long: $(printf '%80s' '' | tr ' ' x)..." ] ||
        { echo "${output:0:200}"; false; }
}

@test "a call the log can't take stops the run, never loses a line silently" {
    mkdir "$BATS_TEST_TMPDIR/dir"
    while IFS='|' read -r path why; do
        run env ZIDIZ_SIM_LOG="$path" ZIDIZ_SIM_BOARD="$board" LD_PRELOAD="$ZIDIZ_SIM" "$ZIDIZ" set LED0 high
        [ "$status" -eq 97 ] && [ "$output" = "zidiz_sim: call log rejected: $path: $why" ] ||
            { echo "$path: status $status: $output"; false; }
    done <<CASES
$BATS_TEST_TMPDIR/dir|Is a directory
$BATS_TEST_TMPDIR/missing/log|No such file or directory
CASES
    # At a file size limit the line is refused, never the process ended by it.
    head -c 1024 /dev/zero >"$BATS_TEST_TMPDIR/full.log"
    run bash -c 'ulimit -f 1 && exec "$@"' sh env ZIDIZ_SIM_LOG="$BATS_TEST_TMPDIR/full.log" \
        ZIDIZ_SIM_BOARD="$board" LD_PRELOAD="$ZIDIZ_SIM" "$ZIDIZ" set LED0 high
    [ "$status" -eq 97 ] && [ "$output" = "zidiz_sim: call log rejected: $BATS_TEST_TMPDIR/full.log: File too large" ] ||
        { echo "status $status: $output"; false; }
    [ "$(id -u)" = 0 ] || skip "mounting a file system needs root"
    mkdir "$BATS_TEST_TMPDIR/fs"
    run unshare --mount bash -c '
        d=$1; shift
        mount -t tmpfs -o size=4k none "$d" && : >"$d/log" && head -c 8192 /dev/zero >"$d/fill" 2>/dev/null
        ZIDIZ_SIM_LOG=$d/log "$@" set LED0 high
        echo "status $?, $(wc -c <"$d/log") bytes logged"' sh "$BATS_TEST_TMPDIR/fs" \
        env ZIDIZ_SIM_BOARD="$board" LD_PRELOAD="$ZIDIZ_SIM" "$ZIDIZ"
    [ "$output" = "zidiz_sim: call log rejected: $BATS_TEST_TMPDIR/fs/log: No space left on device
status 97, 0 bytes logged" ] || { echo "$output"; false; }
}

@test "a process that never opens the device reads neither the board nor the state file" {
    # zidiz-sim refuses a bad board before COMMAND starts; the library alone
    # reads it at the first open, so that a process that opens nothing pays
    # nothing for it.
    printf 'count x\n' >"$board"
    printf 'garbage\n' >"$BATS_TEST_TMPDIR/state"
    run env ZIDIZ_SIM_STATE="$BATS_TEST_TMPDIR/state" ZIDIZ_SIM_BOARD="$board" LD_PRELOAD="$ZIDIZ_SIM" \
        strace -f -qq -e trace=open,openat -o "$BATS_TEST_TMPDIR/trace" sh -c 'true; "$0" set' "$ZIDIZ"
    [ "$status" -eq 255 ] || { echo "status $status: $output"; false; }
    ! grep -E "$board|state" "$BATS_TEST_TMPDIR/trace" || false
    run sim "$ZIDIZ" list
    [ "$status" -eq 97 ] && [[ $output == "zidiz_sim: board rejected: $board:1: "* ]] || { echo "$output"; false; }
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

@test "a board that can't be read is refused with its path and the error, never read as no pins" {
    mkdir "$BATS_TEST_TMPDIR/dir.board"
    mkfifo "$BATS_TEST_TMPDIR/fifo.board"
    while IFS='|' read -r path why; do
        run env ZIDIZ_SIM_BOARD="$path" LD_PRELOAD="$ZIDIZ_SIM" timeout 10 "$ZIDIZ" list
        [ "$status" -eq 97 ] || { echo "$path: status $status: $output"; false; }
        [ "$output" = "zidiz_sim: board rejected: $path: cannot read the description: $why" ] ||
            { echo "$output"; false; }
    done <<CASES
$BATS_TEST_TMPDIR/dir.board|Is a directory
/proc/self/mem|Input/output error
$BATS_TEST_TMPDIR/fifo.board|not a regular file
$BATS_TEST_TMPDIR/missing.board|No such file or directory
CASES
}

# state SETUP: a state file at $state made by SETUP; runs "set LED0 high"
# and "get LED0" with it.
state_case() {
    state=$BATS_TEST_TMPDIR/state.d/state
    rm -rf "$BATS_TEST_TMPDIR/state.d"
    mkdir "$BATS_TEST_TMPDIR/state.d"
    eval "$1"
    export ZIDIZ_SIM_STATE=$state
    set_status=0 get_status=0
    set_out=$(sim timeout 10 "$ZIDIZ" set LED0 high 2>&1) || set_status=$?
    get_out=$(sim timeout 10 "$ZIDIZ" get LED0 2>&1) || get_status=$?
    unset ZIDIZ_SIM_STATE
}

@test "a state file that can't be used stops the run, never loses levels silently" {
    while IFS='|' read -r setup why; do
        state_case "$setup"
        [ "$set_status" -eq 97 ] && [ "$get_status" -eq 97 ] ||
            { echo "$setup: set $set_status ($set_out), get $get_status ($get_out)"; false; }
        [ "$set_out" = "zidiz_sim: state file rejected: $state: $why" ] || { echo "$set_out"; false; }
    done <<'CASES'
mkdir "$state"|Is a directory
mkfifo "$state"|not a regular file
state=$state/under/a/file; : >"${state%%/under*}"|Not a directory
printf 'garbage\n' >"$state"|no 'board' line first
printf 'board 0\n0 1 x\n' >"$state"|line 2 is not 'IDX LEVEL'
printf 'board 0\n0 256\n' >"$state"|line 2 is not 'IDX LEVEL'
printf 'board 0\n0 1' >"$state"|unterminated last line
printf 'board 0\n0 1\0junk\n' >"$state"|line 2 holds a NUL byte
printf 'board 0\0junk\n' >"$state"|line 1 holds a NUL byte
{ echo 'board 0'; printf '%99999s\n' 1; } >"$state"|line 2 is too long
CASES
}

@test "with stderr closed, the state file's refusal never lands in the file" {
    printf 'garbage\n' >"$BATS_TEST_TMPDIR/state"
    ZIDIZ_SIM_STATE=$BATS_TEST_TMPDIR/state sim "$ZIDIZ" set LED0 high 2>&- || true
    [ "$(cat "$BATS_TEST_TMPDIR/state")" = garbage ]
}

@test "a state file on a read-only or a full file system stops the run" {
    [ "$(id -u)" = 0 ] || skip "mounting a file system needs root"
    mkdir "$BATS_TEST_TMPDIR/fs"
    run unshare --mount bash -c '
        d=$1; shift
        mount -t tmpfs -o size=4k none "$d" && : >"$d/state" && mount -o remount,ro "$d" &&
            ZIDIZ_SIM_STATE=$d/state "$@" set LED0 high
        echo "status $?"
        mount -o remount,rw "$d" && head -c 4096 /dev/zero >"$d/fill" 2>/dev/null
        ZIDIZ_SIM_STATE=$d/state "$@" set LED0 high
        echo "status $?"' sh "$BATS_TEST_TMPDIR/fs" env ZIDIZ_SIM_BOARD="$board" LD_PRELOAD="$ZIDIZ_SIM" "$ZIDIZ"
    [ "$output" = "zidiz_sim: state file rejected: $BATS_TEST_TMPDIR/fs/state: Read-only file system
status 97
zidiz_sim: state file rejected: $BATS_TEST_TMPDIR/fs/state: No space left on device (its levels are as they were)
status 97" ] || { echo "$output"; false; }
}

@test "only a level of 1 reads high; a write returning a negative value sets no level" {
    export ZIDIZ_SIM_STATE=$BATS_TEST_TMPDIR/state
    printf 'pin 0 1 2 A\npin 1 1 255 B\npin 2 1 1 C\nreturn write -1 EIO\n' >"$board"
    run sim "$ZIDIZ" set A high
    [ "$status" -eq 255 ]
    run sim "$ZIDIZ" list
    [ "$output" = "0 A output low
1 B output low
2 C output high" ] || { echo "$output"; false; }
}

@test "pins that share an idx keep their own levels" {
    export ZIDIZ_SIM_STATE=$BATS_TEST_TMPDIR/state
    printf 'pin 0 1 0 A\npin 0 0 1 B\npin 1 1 0 C\n' >"$board"
    sim "$ZIDIZ" set C high
    run sim "$ZIDIZ" list
    [ "$output" = "0 A output low
0 B input high
1 C output high" ] || { echo "$output"; false; }
}

@test "a board's levels stay with that board" {
    export ZIDIZ_SIM_STATE=$BATS_TEST_TMPDIR/state
    printf 'pin 0 1 0 Z\npin 1 1 0 Y\n' >"$BATS_TEST_TMPDIR/other"
    sim "$ZIDIZ" set LED1 high
    ZIDIZ_SIM_BOARD=$BATS_TEST_TMPDIR/other LD_PRELOAD=$ZIDIZ_SIM "$ZIDIZ" set Z high
    run sim "$ZIDIZ" list
    [ "$output" = "0 LED0 output low
1 LED1 output low" ] || { echo "$output"; false; }
    sim "$ZIDIZ" set LED1 high
    run sim "$ZIDIZ" get LED1
    [ "$output" = high ]
}
