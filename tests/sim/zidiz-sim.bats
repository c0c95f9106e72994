#!/usr/bin/env bats
# zidiz-sim, as a user runs it: COMMAND's status, levels kept per board, the
# call log, one-line refusals, and no zidiz under it reaching a real
# /dev/zidiz0 (a character device made in a private /dev, as root). ZIDIZ,
# ZIDIZ_STATIC, ZIDIZ_SIM (the library) and ZIDIZ_SIM_RUN (zidiz-sim) are
# the built binaries; SRC the source tree, PAGES where the man pages are.

setup() {
    cd "$BATS_TEST_TMPDIR" || return 1
    printf 'pin 0 1 0 LED0\npin 1 0 1 BTN0\n' >board
    bin=$BATS_TEST_TMPDIR/bin
    mkdir -p "$bin"
    ln -sf "$ZIDIZ" "$bin/zidiz"
    ln -sf "$ZIDIZ_SIM_RUN" "$bin/zidiz-sim"
    PATH=$bin:$PATH
}

listed='0 LED0 output low
1 BTN0 input high'

@test "the exit status is COMMAND's, and levels are kept for the run only" {
    while IFS='|' read -r command want; do
        run zidiz-sim board -- sh -c "$command"
        [ "$status" -eq "$want" ] || { echo "$command: status $status: $output"; false; }
    done <<'CASES'
zidiz list >/dev/null|0
exit 3|3
zidiz set BTN0 high|255
zidiz set LED0 high && [ "$(zidiz get LED0)" = high ]|0
[ "$(zidiz get LED0)" = low ]|0
kill -TERM $$|143
CASES
}

@test "--state keeps levels across runs, for its own board; --log appends every call" {
    zidiz-sim board --state my.state -- zidiz set LED0 high
    run zidiz-sim board --state my.state --log calls.log -- zidiz get LED0
    [ "$output" = high ]
    [ "$(paste -sd';' calls.log)" = "open 0x802;ioctl 0x6701;ioctl 0x80046702;read 8;close" ]
    printf 'pin 0 1 0 Z\n' >other
    zidiz-sim other --state my.state -- zidiz set Z high
    run zidiz-sim board --state my.state -- zidiz get LED0
    [ "$output" = low ]
    # Relative paths hold wherever COMMAND goes.
    mkdir sub
    run zidiz-sim board --state my.state --log calls.log -- sh -c 'cd sub && zidiz list'
    [ "$output" = "$listed" ] && [ ! -e sub/calls.log ] && [ "$(wc -l <calls.log)" -eq 9 ]
}

@test "wrong arguments, a bad board, an unusable state file or log: one line, COMMAND doesn't run, nothing is made" {
    mkdir dir
    printf 'A\033]0;PWNED\a\033[2J\n' >ctl
    printf 'pin 0 1 0 A\ncount x\n' >bad
    printf '\357\273\277pin 0 1 0 A\n' >bom
    long=$(printf '%4100s' '' | tr ' ' x)
    # A kernel file that takes no write refuses a user before it is opened.
    unwritable='Input/output error'
    [ "$(id -u)" = 0 ] || unwritable='Permission denied'

    before=$(ls -A)
    while IFS='|' read -r args want message; do
        eval "set -- $args"
        run zidiz-sim "$@" touch ran
        [ "$status" -eq "$want" ] && [ ! -e ran ] || { echo "$args: status $status: $output"; false; }
        [ "${lines[0]}" = "$message" ] || { echo "$args: $output"; false; }
        [ "$want" -eq 2 ] || [ "${#lines[@]}" -eq 1 ] || { echo "$args: $output"; false; }
        [ "$(ls -A)" = "$before" ] || { echo "$args: left $(ls -A)"; false; }
    done <<CASES
--|2|zidiz-sim: no BOARD given
board|2|zidiz-sim: no -- before COMMAND
board --state my.state|2|zidiz-sim: no -- before COMMAND
--state my.state board --|2|zidiz-sim: an option before BOARD
board --state a --log b --state c --|2|zidiz-sim: --state given twice
board --speed 9 --|2|zidiz-sim: unknown option before --
board --speed --|2|zidiz-sim: unknown option before --
board -v --|2|zidiz-sim: unknown option before --
bad --|97|zidiz_sim: board rejected: bad:2: count not in 0..2147483647: count x
dir --|97|zidiz_sim: board rejected: dir: cannot read the description: Is a directory
missing --|97|zidiz_sim: board rejected: missing: cannot read the description: No such file or directory
board --state dir --|97|zidiz_sim: state file rejected: $BATS_TEST_TMPDIR/dir: Is a directory
board --log dir --|97|zidiz-sim: cannot write the log $BATS_TEST_TMPDIR/dir: Is a directory
board --log /dev/full --|97|zidiz-sim: cannot write the log /dev/full: No space left on device
board --log /proc/version --|97|zidiz-sim: cannot write the log /proc/version: $unwritable
ctl --|97|zidiz_sim: board rejected: ctl:1: unknown directive: A\\x1b]0;PWNED\\x07\\x1b[2J
bom --|97|zidiz_sim: board rejected: bom:1: UTF-8 byte-order mark (save the file without one): \\xef\\xbb\\xbfpin 0 1 0 A
board --log $'\033]0;X\a'/log --|97|zidiz-sim: cannot write the log $BATS_TEST_TMPDIR/\\x1b]0;X\\x07/log: No such file or directory
board --state new.state --log /dev/full --|97|zidiz-sim: cannot write the log /dev/full: No space left on device
board --state new.state --log dir --|97|zidiz-sim: cannot write the log $BATS_TEST_TMPDIR/dir: Is a directory
board --log ./board --|97|zidiz-sim: refusing the log $BATS_TEST_TMPDIR/./board: it is the board
board --state new.state --log new.state --|97|zidiz-sim: refusing the log $BATS_TEST_TMPDIR/new.state: it is the state file
board --state $'\033[2J'$long --|97|zidiz-sim: path too long: '\\x1b[2J$long'
CASES
    run zidiz-sim board --
    [ "$status" -eq 2 ] && [ "${lines[0]}" = "zidiz-sim: no COMMAND after --" ]
    run zidiz-sim board --log -- true
    [ "$status" -eq 2 ] && [ "${lines[0]}" = "zidiz-sim: an option without its FILE" ]
    run zidiz-sim board -- ./nosuch
    [ "$status" -eq 127 ] && [ "$output" = "zidiz-sim: cannot run ./nosuch: No such file or directory" ]
    # The status tells why COMMAND didn't run, also where the message can't
    # be written.
    for err in '2>&-' '2>/dev/full'; do
        sh -c "zidiz-sim board -- ./nosuch $err" || status=$?
        [ "$status" -eq 127 ] || { echo "./nosuch $err: status $status"; false; }
        sh -c "zidiz-sim board -- . $err" || status=$?
        [ "$status" -eq 126 ] || { echo ". $err: status $status"; false; }
    done
}

# in_private_dev COMMAND...: runs COMMAND as root in a mount namespace whose
# /dev holds null and a character device /dev/zidiz0 (the null device's
# numbers: a zidiz that reaches it fails at its first request).
in_private_dev() {
    [ "$(id -u)" = 0 ] || skip "a device node needs root"
    unshare --mount sh -c 'mount -t tmpfs -o mode=755 none /dev && mknod -m 666 /dev/null c 1 3 &&
        mknod -m 666 /dev/zidiz0 c 1 3 && exec "$@"' sh "$@"
}

@test "no zidiz under it reaches a real /dev/zidiz0: static, setuid, unpreloadable, as root and not" {
    [ "$(id -u)" = 0 ] || skip "a device node needs root"
    reached=$(in_private_dev "$ZIDIZ_STATIC" list) || true
    [ "$reached" = "Could not get IO Pin Count : Inappropriate ioctl for device
Absolutely No Pins Found" ] || { echo "the node isn't real enough: $reached"; false; }
    # Somewhere the user nobody may read too.
    cd "$(mktemp -d)" && chmod 755 . && cp "$BATS_TEST_TMPDIR/board" . && chmod 644 board
    cp "$ZIDIZ" setuid-nobody && chown 65534 setuid-nobody && chmod 4755 setuid-nobody
    cp "$ZIDIZ" setuid-root && chmod 4755 setuid-root
    # What a zidiz no simulator reaches is told, root or not: never the
    # "Permission denied" of a real device it may not use.
    refused="Could not open '/dev/zidiz0' : Read-only file system
Absolutely No Pins Found"
    nobody=(setpriv --reuid 65534 --regid 65534 --clear-groups)
    userns=yes
    "${nobody[@]}" unshare --user true 2>/dev/null || userns=no
    while IFS='|' read -r user command want; do
        as=()
        if [ "$user" = nobody ]; then
            # Where users may make no namespace, zidiz-sim refuses: a case above.
            [ "$userns" = yes ] || continue
            as=("${nobody[@]}")
        fi
        run in_private_dev "${as[@]}" "$ZIDIZ_SIM_RUN" board -- sh -c "$command"
        [ "$output" = "${!want}" ] || { echo "$user, $command: $output"; false; }
    done <<CASES
root|"$ZIDIZ_STATIC" list|refused
root|./setuid-nobody list|refused
root|"$ZIDIZ" list|listed
root|LD_PRELOAD= "$ZIDIZ" list|refused
nobody|"$ZIDIZ_STATIC" list|refused
nobody|./setuid-root list|listed
nobody|"$ZIDIZ" list|listed
CASES
    rm -rf "$PWD"
}

@test "a /dev/zidiz0 made, removed or made again during the run is never reached, as root and not" {
    [ "$(id -u)" = 0 ] || skip "a device node needs root"
    # Somewhere the user nobody may read and write too.
    sync=$(mktemp -d) && chmod 777 "$sync" && cp board "$sync/" && chmod 644 "$sync/board" && cd "$sync"
    refused="Could not open '/dev/zidiz0' : Read-only file system
Absolutely No Pins Found"
    nobody=(setpriv --reuid 65534 --regid 65534 --clear-groups)
    # COMMAND lists once, lets the node change outside the run, lists again.
    wait_for='for i in $(seq 200); do [ -e "$0" ] && break; sleep 0.05; done'
    twice="\"$ZIDIZ_STATIC\" list; touch ready; sh -c '$wait_for' changed; \"$ZIDIZ_STATIC\" list"
    while IFS='|' read -r user start change; do
        as=()
        if [ "$user" = nobody ]; then
            "${nobody[@]}" unshare --user true 2>/dev/null || continue
            as=("${nobody[@]}")
        fi
        rm -f ready changed
        run in_private_dev sh -c "$start
            (sh -c '$wait_for' ready; $change; touch changed) &
            exec \"\$@\"" sh "${as[@]}" "$ZIDIZ_SIM_RUN" board -- sh -c "$twice"
        [ "$output" = "$refused
$refused" ] || { echo "$user, $start, then $change: $output"; false; }
    done <<'CASES'
root|rm /dev/zidiz0|mknod -m 666 /dev/zidiz0 c 1 3
root|:|rm /dev/zidiz0; mknod -m 666 /dev/zidiz0 c 1 3
nobody|rm /dev/zidiz0|mknod -m 666 /dev/zidiz0 c 1 3
nobody|:|rm /dev/zidiz0; mknod -m 666 /dev/zidiz0 c 1 3
CASES
    rm -rf "$PWD"
}

@test "where /dev/zidiz0 can't be hidden, the run is refused" {
    [ "$(id -u)" = 0 ] || skip "a private /dev needs root"
    touch nullnode
    run unshare --user --map-root-user --mount sh -c '
        mount --bind /dev/null nullnode && mount -t tmpfs none /dev && touch /dev/null /dev/zidiz0 &&
        mount --bind nullnode /dev/null &&
        echo 0 >/proc/sys/user/max_mnt_namespaces && echo 0 >/proc/sys/user/max_user_namespaces &&
        exec "$@"' sh "$bin/zidiz-sim" board --state new.state -- touch ran
    [ "$status" -eq 97 ] && [ ! -e ran ] && [ ! -e new.state ]
    [ "$output" = "zidiz-sim: refusing to run: /dev/zidiz0 exists and can't be hidden from COMMAND (unshare: No space left on device)" ]
}

# in_sandbox SCRIPT: runs SCRIPT (with $1 zidiz-sim, $2 the board) as root
# in a mount namespace of its own, whose mounts are then made shared among
# themselves, as systemd makes a system's: whatever it does to them stays
# in there.
in_sandbox() {
    unshare --mount bash -ec "mount --make-rshared /; $1" sh "$ZIDIZ_SIM_RUN" "$BATS_TEST_TMPDIR/board"
}

@test "where the run can't have mounts of its own, the caller's /dev stays mounted" {
    [ "$(id -u)" = 0 ] || skip "a mount namespace needs root"
    # A chroot whose root is no mount point, with the caller's /dev bound in:
    # the run's mounts can't be made private there.
    run in_sandbox '
        r=$(dirname "$2")/root && mkdir "$r" "$r/usr" "$r/proc" "$r/tmp" "$r/dev" && ln -s usr/lib "$r/lib"
        ln -s usr/lib64 "$r/lib64" && ln -s usr/bin "$r/bin"
        for d in /usr /proc /dev "$(dirname "$1")" "$(dirname "$2")"; do
            mkdir -p "$r$d" && mount --rbind "$d" "$r$d"
        done
        chroot "$r" "$1" "$2" -- true
        mountpoint -q "$r/dev" && mountpoint -q /dev && echo mounted'
    [ "$status" -eq 0 ] && [ "$output" = mounted ] || { echo "status $status: $output"; false; }
    # No namespace, where a filter denies unshare but not umount, as a
    # service's RestrictNamespaces= does.
    run in_sandbox '
        strace -qq -f -o /dev/null -e trace=unshare -e inject=unshare:error=EPERM "$1" "$2" -- true
        mountpoint -q /dev && echo mounted'
    [ "$status" -eq 0 ] && [ "$output" = mounted ] || { echo "status $status: $output"; false; }
}

@test "the device is never a board, a state file or a log, by any name, there or not" {
    [ "$(id -u)" = 0 ] || skip "a device node needs root"
    ln -s /dev/zidiz0 link
    while IFS='|' read -r args what; do
        # With a node, and where there is none: nothing reads it, nothing
        # writes it, nothing is made in its place.
        for node in yes no; do
            eval "set -- $args"
            run in_private_dev sh -c '[ "$0" = yes ] || rm /dev/zidiz0; "$@" touch ran; echo "status $?"
                if [ -c /dev/zidiz0 ]; then echo node; elif [ -e /dev/zidiz0 ]; then echo file; else echo none; fi' \
                "$node" "$ZIDIZ_SIM_RUN" "$@"
            [ ! -e ran ] && [ "$output" = "zidiz-sim: refusing the $what: it is the device /dev/zidiz0
status 97
$([ $node = yes ] && echo node || echo none)" ] || { echo "$args, node $node: $output"; false; }
        done
    done <<CASES
/dev/zidiz0 --|board /dev/zidiz0
board --log /dev/zidiz0 --|log /dev/zidiz0
board --state /dev/zidiz0 --|state file /dev/zidiz0
board --log /dev/../dev//zidiz0 --|log /dev/../dev//zidiz0
board --log link --|log $BATS_TEST_TMPDIR/link
CASES
    # Another node of the device, anywhere.
    run in_private_dev sh -c 'mknod node c 1 3 && exec "$@"' sh "$ZIDIZ_SIM_RUN" board --log node -- touch ran
    [ "$status" -eq 97 ] && [ ! -e ran ] &&
        [ "$output" = "zidiz-sim: refusing the log $PWD/node: it is the device /dev/zidiz0" ] ||
        { echo "status $status: $output"; false; }
}

@test "where the run's /dev can't be made, the run is refused when /dev/zidiz0 exists, and runs otherwise" {
    [ "$(id -u)" = 0 ] || skip "a private /dev needs root"
    nobody=(setpriv --reuid 65534 --regid 65534 --clear-groups)
    "${nobody[@]}" unshare --user true 2>/dev/null || skip "users may make no namespace"
    cd "$(mktemp -d)" && chmod 755 . && cp "$BATS_TEST_TMPDIR/board" . && chmod 644 board
    # A /dev that nobody may not list.
    run in_private_dev sh -c 'rm /dev/zidiz0 && chmod 711 /dev && exec "$@"' sh "${nobody[@]}" \
        "$ZIDIZ_SIM_RUN" board -- "$ZIDIZ" list
    [ "$output" = "$listed" ] || { echo "$output"; false; }
    run in_private_dev sh -c 'chmod 711 /dev && exec "$@"' sh "${nobody[@]}" "$ZIDIZ_SIM_RUN" board -- touch ran
    [ "$status" -eq 97 ] && [ ! -e ran ] || { echo "status $status: $output"; false; }
    [ "$output" = "zidiz-sim: refusing to run: /dev/zidiz0 exists and can't be hidden from COMMAND (/dev: Permission denied)" ]
    rm -rf "$PWD"
}

@test "a /dev/zidiz0 no zidiz can open doesn't stop the run: a dangling link, a directory" {
    [ "$(id -u)" = 0 ] || skip "a private /dev needs root"
    for make in 'ln -s nowhere /dev/zidiz0' 'mkdir /dev/zidiz0'; do
        run unshare --mount sh -c 'mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 && '"$make"' &&
            exec "$@"' sh "$ZIDIZ_SIM_RUN" board -- "$ZIDIZ" list
        [ "$output" = "$listed" ] || { echo "$make: $output"; false; }
    done
}

@test "installed where the loader would split or expand the path, the simulator still loads" {
    [ "$(id -u)" = 0 ] || skip "a device node needs root"
    mkdir tmp
    for name in 'a b:c' 'lib$ORIGIN' 'lib$x'; do
        dir="$BATS_TEST_TMPDIR/$name"
        mkdir "$dir"
        cp "$ZIDIZ_SIM_RUN" "$ZIDIZ_SIM" "$dir/"
        run in_private_dev env TMPDIR="$BATS_TEST_TMPDIR/tmp" "$dir/zidiz-sim" board -- sh -c '
            case $LD_PRELOAD in /dev/.zidiz-sim/libzidiz_sim.so) ;; *) echo "preloads $LD_PRELOAD" ;; esac
            zidiz list'
        [ "$output" = "$listed" ] || { echo "$name: $output"; false; }
        # The run's copy is in its own /dev, gone with the run; nothing is in TMPDIR.
        [ -z "$(ls tmp)" ] || { ls -lR tmp; false; }
    done
    # A copy cut short by the file size limit is refused, never preloaded.
    run in_private_dev env TMPDIR="$BATS_TEST_TMPDIR/tmp" bash -c 'ulimit -f 16 && exec "$@"' sh \
        "$BATS_TEST_TMPDIR/a b:c/zidiz-sim" board -- zidiz list
    [ "$status" -eq 97 ] &&
        [ "$output" = "zidiz-sim: cannot copy the simulator to /dev/.zidiz-sim/libzidiz_sim.so: File too large" ] ||
        { echo "status $status: $output"; false; }
}

@test "made setuid or setgid, it refuses to run COMMAND" {
    [ "$(id -u)" = 0 ] || skip "a setuid copy needs root"
    cd "$(mktemp -d)" && chmod 755 . && cp "$BATS_TEST_TMPDIR/board" . && chmod 644 board
    cp "$ZIDIZ_SIM_RUN" "$ZIDIZ_SIM" .
    for mode in 4755 2755; do
        chmod "$mode" zidiz-sim
        run setpriv --reuid 65534 --regid 65534 --clear-groups ./zidiz-sim board -- touch ran
        [ "$status" -eq 97 ] && [ ! -e ran ] || { echo "$mode: status $status: $output"; false; }
        [ "$output" = "zidiz-sim: refusing to run setuid or setgid" ] || { echo "$output"; false; }
    done
    rm -rf "$PWD"
}

@test "scripts/try from a path with a space runs the simulated board, never the real device" {
    [ "$(id -u)" = 0 ] || skip "a device node needs root"
    ln -s "$SRC" "with space"
    other=$BATS_TEST_TMPDIR/other.board
    printf 'pin 0 1 0 Z\n' >"$other"
    # Levels from a state of its own: the tree's sample.state is the user's.
    run in_private_dev env ZIDIZ_SIM_STATE="$BATS_TEST_TMPDIR/sample.state" "with space/scripts/try" list
    [ "$status" -eq 0 ] && [ "${lines[0]}" = "0 LED0 output low" ] || { echo "status $status: $output"; false; }
    # A board's levels are its own: another board leaves the sample's alone.
    sample_state=$SRC/build/native/sample.state
    before=$(cat "$sample_state" 2>/dev/null) || before=absent
    ZIDIZ_SIM_BOARD=$other "with space/scripts/try" set Z high
    after=$(cat "$sample_state" 2>/dev/null) || after=absent
    [ "$after" = "$before" ] || { echo "sample.state was '$before', now '$after'"; false; }
    run env ZIDIZ_SIM_BOARD="$other" "with space/scripts/try" get Z
    [ "$output" = high ] || { echo "$output"; false; }
    rm -f "$SRC/build/native/other.state"
}

@test "the example of the man page and the README tests its script" {
    for f in relay.sh relay-test.sh; do
        cp "$SRC/doc/examples/$f" .
        page=$(MANWIDTH=200 man -l "$PAGES/zidiz-sim.1" 2>/dev/null | col -bx | sed 's/^ *//')
        while IFS= read -r line; do
            [ -n "$line" ] || continue
            grep -qxF "$line" "$SRC/README.md" || { echo "not in README: $line"; false; }
            grep -qxF "${line#"${line%%[! ]*}"}" <<<"$page" || { echo "not in zidiz-sim(1): $line"; false; }
        done <"$f"
    done
    # The first example has the pins it says, and prints what it says.
    sed -n '/^Try the tool on a board of/,/^The last prints/p' <<<"$page" >try
    said=$(sed -n '1s/^Try the tool on a board of \([a-z]*\) pins:$/\1/p' try)
    sed '1d; $d; /^$/d' try >try.sh
    run sh -e try.sh
    [ "$output" = "$(sed -n 's/^The last prints \(.*\)\.$/\1/p' try)" ] || { cat try; echo "$output"; false; }
    pins=(none one two three four)
    [ "${pins[$(zidiz-sim my.board -- zidiz list | wc -l)]}" = "$said" ] || { cat try; false; }
    # A log left by an earlier run is not this run's.
    echo 'write 4 {0,1}' >calls.log
    run ./relay-test.sh
    [ "$status" -eq 0 ] && [ "$output" = "relay.sh: all cases pass" ] || { echo "$output"; false; }
}

@test "its man pages render without warnings" {
    for page in zidiz-sim.1 zidiz-board.5; do
        lint=$(mandoc -T lint -W warning "$PAGES/$page" 2>&1) || { echo "$lint"; false; }
        [ -z "$lint" ] || { echo "$lint"; false; }
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$PAGES/$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || { echo "$page: $warnings"; false; }
    done
}

# big N: a board of N pins P0.. named "big", its state in big.state.
big() {
    for ((i = 0; i < $1; i++)); do echo "pin $i 1 0 P$i"; done >big
    rm -f big.state
}

@test "a state write cut short by a file size limit or SIGKILL leaves the old levels" {
    # A state file of some 14 KB, written in several writes.
    big 2000
    zidiz-sim big --state big.state -- zidiz set P1 high
    cp big.state before
    # Under a limit of 1 KiB the new file can't be written whole.
    run zidiz-sim big --state big.state -- sh -c 'ulimit -f 1 && zidiz set P2 high' 
    [ "$status" -eq 97 ] &&
        [ "$output" = "zidiz_sim: state file rejected: $PWD/big.state: File too large (its levels are as they were)" ] ||
        { echo "status $status: $output"; false; }
    cmp before big.state && [ -z "$(ls big.state.* 2>/dev/null)" ]
    # Killed at its second write, halfway through the file.
    run zidiz-sim big --state big.state -- strace -qq -f -o /dev/null -e trace=write \
        -e inject=write:signal=SIGKILL:when=2 zidiz set P2 high
    [ "$status" -eq 137 ] && cmp before big.state && [ -z "$(ls big.state.* 2>/dev/null)" ] ||
        { echo "status $status: $output"; ls; false; }
    run zidiz-sim big --state big.state -- sh -c 'zidiz get P1; zidiz get P2'
    [ "$output" = "high
low" ] || { echo "$output"; false; }
}

@test "a state file that can't take a write stops the run before COMMAND, and is left as it was" {
    # A file anyone may write, in a directory the user may not.
    as=()
    [ "$(id -u)" != 0 ] || as=(setpriv --reuid 65534 --regid 65534 --clear-groups)
    cd "$(mktemp -d)" && cp "$BATS_TEST_TMPDIR/board" . && chmod 644 board && mkdir fixed
    zidiz-sim board --state fixed/my.state -- true && cp fixed/my.state before
    chmod 666 fixed/my.state && chmod 555 fixed .
    run "${as[@]}" "$ZIDIZ_SIM_RUN" board --state fixed/my.state -- sh -c 'echo ran'
    [ "$status" -eq 97 ] &&
        [ "$output" = "zidiz_sim: state file rejected: $PWD/fixed/my.state: Permission denied (its levels are as they were)" ] ||
        { echo "status $status: $output"; false; }
    cmp before fixed/my.state
    chmod 755 fixed . && rm -rf "$PWD" && cd "$BATS_TEST_TMPDIR"
    # On a full file system.
    [ "$(id -u)" = 0 ] || skip "mounting a file system needs root"
    zidiz-sim board --state my.state -- zidiz set LED0 high
    mkdir fs
    run unshare --mount sh -c 'mount -t tmpfs -o size=8k none fs && cp my.state fs/ &&
        { head -c 65536 /dev/zero >fs/fill 2>/dev/null; cmp my.state fs/my.state && exec "$@"; }' sh \
        zidiz-sim board --state fs/my.state -- touch ran
    [ "$status" -eq 97 ] && [ ! -e ran ] &&
        [ "$output" = "zidiz_sim: state file rejected: $PWD/fs/my.state: No space left on device (its levels are as they were)" ] ||
        { echo "status $status: $output"; false; }
}

@test "a state file that doesn't match its board is refused with its reason" {
    big 300
    zidiz-sim big --state big.state -- zidiz set P250 high
    cp big.state good
    while IFS='|' read -r change why; do
        cp good big.state
        eval "$change"
        run zidiz-sim big --state big.state -- touch ran
        [ "$status" -eq 97 ] && [ ! -e ran ] || { echo "$change: status $status: $output"; false; }
        [ "$output" = "zidiz_sim: state file rejected: $PWD/big.state: $why" ] || { echo "$change: $output"; false; }
    done <<'CASES'
head -n 100 good >big.state|holds 99 of the board's 300 pins (cut short?)
head -n 1 good >big.state|holds 0 of the board's 300 pins (cut short?)
sed -i 's/^3 0$/4 0/' big.state|line 5 names idx 4, the board's pin there is 3
echo '300 1' >>big.state|line 302 is past the board's 300 pins
CASES
    # A refusal frees the board it read.
    command -v valgrind >/dev/null || skip "no valgrind"
    head -n 100 good >big.state
    run valgrind -q --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=98 \
        "$ZIDIZ_SIM_RUN" big --state big.state -- touch ran
    [ "$status" -eq 97 ] || { echo "status $status: $output"; false; }
}

@test "a run inside a run has its own board, state and log" {
    printf 'pin 0 1 0 RELAY\n' >inner
    run zidiz-sim board --log outer.log -- sh -c '
        zidiz set LED0 high
        zidiz-sim inner --log inner.log -- sh -c "zidiz list; zidiz set RELAY high; zidiz get RELAY"
        zidiz get LED0'
    [ "$status" -eq 0 ] && [ "$output" = "0 RELAY output low
high
high" ] || { echo "status $status: $output"; false; }
    [ "$(paste -sd';' outer.log)" = "open 0x802;ioctl 0x6701;ioctl 0x80046702;write 4 {0,1};close;open 0x802;ioctl 0x6701;ioctl 0x80046702;read 8;close" ] ||
        { cat outer.log; false; }
    [ "$(grep -c '^open' inner.log)" -eq 3 ] || { cat inner.log; false; }
    # The example's test, as a make test under a run of its own would run it.
    cp "$SRC/doc/examples/relay.sh" "$SRC/doc/examples/relay-test.sh" .
    run zidiz-sim board --log outer.log -- ./relay-test.sh
    [ "$status" -eq 0 ] && [ "$output" = "relay.sh: all cases pass" ] || { echo "status $status: $output"; false; }
}

@test "the board and the state are read once, before COMMAND starts, and only by a process that opens the device" {
    cp board mine
    zidiz-sim mine --state my.state -- zidiz set LED0 high
    run zidiz-sim mine --state my.state -- sh -c '
        rm mine; printf "pin 7 1 0 OTHER\n" >mine.new
        true || echo "true: $?"
        mv mine.new mine
        zidiz list'
    [ "$status" -eq 0 ] && [ "$output" = "0 LED0 output high
1 BTN0 input high" ] || { echo "status $status: $output"; false; }
    # A process that never opens the device neither reads nor locks anything.
    cp board mine
    run zidiz-sim mine --state my.state -- strace -qq -f -o trace -e trace=open,openat,flock sh -c 'true; ls >/dev/null'
    [ "$status" -eq 0 ] || { echo "$output"; false; }
    ! grep -E 'my\.state|mine|board\.image|flock' trace || false
}

@test "a board image forged by COMMAND is refused, never read past its end" {
    # The count of read_level lines is the image's last field before the
    # board's path and its two 20-byte pins; it is padded to 8 bytes.
    printf 'pin 0 1 0 LED0\npin 1 0 1 BTN0\nread_level 0 1\n' >levels
    run zidiz-sim levels -- sh -c '
        size=$(stat -c %s "$ZIDIZ_SIM_IMAGE")
        chmod u+w "$ZIDIZ_SIM_IMAGE"
        printf "\377\377\377\377\377\377\377\377" |
            dd of="$ZIDIZ_SIM_IMAGE" bs=1 seek=$((size - ${#ZIDIZ_SIM_BOARD} - 40 - 8)) conv=notrunc 2>/dev/null
        zidiz get LED0'
    [ "$status" -eq 97 ] && [[ $output == "zidiz_sim: "*"Invalid argument" ]] || { echo "status $status: $output"; false; }
}

@test "a run whose log lost a call, or whose state file stopped a zidiz, never exits 0" {
    run zidiz-sim board --log calls.log -- sh -c 'rm calls.log; mkdir calls.log; zidiz list >/dev/null; exit 0'
    [ "$status" -eq 97 ] || { echo "status $status: $output"; false; }
    [ "$output" = "zidiz_sim: call log rejected: $PWD/calls.log: Is a directory
zidiz-sim: the log $PWD/calls.log lost calls: the run fails" ] || { echo "$output"; false; }
    # A log that reaches the file size limit during the run.
    head -c 1000 /dev/zero >limited.log
    run bash -c 'ulimit -f 1 && exec "$@"' sh zidiz-sim board --log limited.log -- sh -c 'zidiz list >/dev/null; exit 0'
    [ "$status" -eq 97 ] && [ "$output" = "zidiz_sim: call log rejected: $PWD/limited.log: File too large
zidiz-sim: the log $PWD/limited.log lost calls: the run fails" ] || { echo "status $status: $output"; false; }
    # A state file that can't take the levels of a write during the run.
    big 2000
    run zidiz-sim big --state big.state -- sh -c 'ulimit -f 1; zidiz set P2 high; exit 0'
    [ "$status" -eq 97 ] && [ "$output" = "zidiz_sim: state file rejected: $PWD/big.state: File too large (its levels are as they were)
zidiz-sim: the state file $PWD/big.state was rejected during the run: the run fails" ] ||
        { echo "status $status: $output"; false; }
    # One already at the limit is found before COMMAND starts.
    head -c 1024 /dev/zero >limited.log
    run bash -c 'ulimit -f 1 && exec "$@"' sh zidiz-sim board --log limited.log -- touch ran
    [ "$status" -eq 97 ] && [ ! -e ran ] && [ "$output" = "zidiz-sim: cannot write the log $PWD/limited.log: File too large" ] ||
        { echo "status $status: $output"; false; }
    [ "$(id -u)" = 0 ] || skip "mounting a file system needs root"
    mkdir fs
    # It is refused, and not left behind empty.
    run unshare --mount sh -c 'mount -t tmpfs -o size=4k none fs && head -c 8192 /dev/zero >fs/fill 2>/dev/null
        "$@"; status=$?; ls fs; exit $status' sh zidiz-sim board --log fs/calls.log -- touch ran
    [ "$status" -eq 97 ] && [ ! -e ran ] &&
        [ "$output" = "zidiz-sim: cannot write the log $PWD/fs/calls.log: No space left on device
fill" ] || { echo "status $status: $output"; false; }
}

# started COMMAND...: starts zidiz-sim board -- COMMAND in the background,
# with TMPDIR in tmp, and waits until COMMAND has started; its pid in $sim.
started() {
    mkdir -p tmp && rm -f up
    # A shell starts a background job with interrupts ignored, which a run
    # keeps: these start as from a terminal. In a process group of its own,
    # beside the test's in its session, as a job control shell starts it: a
    # stop reaches COMMAND however the tests themselves were started.
    TMPDIR=$PWD/tmp env --default-signal perl -e 'setpgrp(0, 0); exec @ARGV or die' \
        zidiz-sim board -- sh -c 'touch up; exec "$@"' sh "$@" &
    sim=$!
    for _ in $(seq 100); do [ -e up ] && return; sleep 0.05; done
    echo "COMMAND didn't start" && false
}

# gone PATTERN: no process matches PATTERN within 2 s.
gone() {
    for _ in $(seq 40); do pgrep -f "$1" >/dev/null || return 0; sleep 0.05; done
    echo "still running: $(pgrep -af "$1")" && false
}

@test "every signal sent to it is passed on, and COMMAND's processes end with the run" {
    while read -r sig want; do
        started sh -c 'sleep 1001 & wait'
        kill -s "$sig" "$sim"
        status=0
        timeout 5 tail --pid="$sim" -f /dev/null || { echo "$sig: zidiz-sim still runs"; kill -9 "$sim"; false; }
        wait "$sim" || status=$?
        [ "$status" -eq "$want" ] || { echo "$sig: status $status"; false; }
        gone "sleep 1001"
        [ -z "$(ls tmp)" ] || { echo "$sig: left $(ls tmp)"; false; }
    done <<'CASES'
USR1 138
USR2 140
TERM 143
HUP 129
INT 130
ALRM 142
RTMIN 162
KILL 137
CASES
    # A stop stops COMMAND too, and its continuation continues it.
    started sh -c 'while :; do date +%s%N >>ticks; sleep 0.05; done'
    kill -s TSTP "$sim"
    sleep 0.3 && a=$(wc -l <ticks) && sleep 0.3 && b=$(wc -l <ticks)
    [ "$a" -eq "$b" ] || { echo "COMMAND ran on while stopped"; kill -9 "$sim"; false; }
    kill -s CONT "$sim"
    sleep 0.3
    [ "$(wc -l <ticks)" -gt "$b" ] || { echo "COMMAND didn't continue"; false; }
    kill -s TERM "$sim" && wait "$sim" || true
    # In a process group with no parent in its session outside it, the
    # kernel discards a stop for COMMAND: zidiz-sim doesn't stop either.
    rm -f up ticks
    TMPDIR=$PWD/tmp setsid env --default-signal zidiz-sim board -- sh -c 'touch up; exec "$@"' sh \
        sh -c 'while :; do date +%s%N >>ticks; sleep 0.05; done' &
    sim=$!
    for _ in $(seq 100); do [ -e up ] && break; sleep 0.05; done
    kill -s TSTP "$sim"
    sleep 0.3 && a=$(wc -l <ticks) && sleep 0.3 && b=$(wc -l <ticks)
    state=$(ps -o stat= -p "$sim")
    # The run may end on TERM before CONT reaches it, when it wasn't stopped.
    kill -s TERM "$sim" && { kill -s CONT "$sim" 2>/dev/null || true; }
    timeout 5 tail --pid="$sim" -f /dev/null || { kill -9 "$sim"; echo "zidiz-sim still runs"; false; }
    [ "$b" -gt "$a" ] && [ "${state:0:1}" != T ] || { echo "COMMAND ran on: $a, $b ticks; zidiz-sim: $state"; false; }
    # What COMMAND leaves running ends with it.
    run zidiz-sim board -- sh -c 'sleep 1002 & exit 4'
    [ "$status" -eq 4 ]
    gone "sleep 1002"
}

# stopped PID: the process PID is stopped within 5 s.
stopped() {
    local state
    for _ in $(seq 100); do
        state=$(ps -o stat= -p "$1") && [ "${state:0:1}" = T ] && return
        sleep 0.05
    done
    echo "not stopped: $state" && false
}

@test "a COMMAND that stops itself stops the run, and the run's continuation continues it" {
    # Continued as a shell's fg does, through the job's process group, or
    # by a signal to zidiz-sim alone.
    for cont in '-- -$sim' '$sim'; do
        rm -f resumed
        started sh -c 'kill -STOP $$; echo resumed >resumed'
        stopped "$sim" || { kill -9 "$sim"; false; }
        eval "kill -s CONT $cont"
        timeout 5 tail --pid="$sim" -f /dev/null || { echo "$cont: still stopped"; kill -9 "$sim"; false; }
        wait "$sim" && [ -e resumed ] || { echo "$cont: not resumed"; false; }
    done
}

teardown() {
    [ ! -S "$BATS_TEST_TMPDIR/tmux" ] || tmux -S "$BATS_TEST_TMPDIR/tmux" kill-server 2>/dev/null || true
}

@test "in an interactive shell, a COMMAND that stops itself gives the prompt back, and fg continues it" {
    command -v tmux >/dev/null || skip "needs tmux"
    tm=(tmux -S "$BATS_TEST_TMPDIR/tmux" -f /dev/null)
    "${tm[@]}" new-session -d -s t -x 200 -y 50 "env -i PATH=$bin:/usr/bin:/bin TERM=xterm \
        HOME=$BATS_TEST_TMPDIR PS1='outer\$ ' bash --norc --noprofile -i"
    # enter LINE SHOWN: types LINE into the shell once the screen shows the
    # line SHOWN (a line of the previous command's output).
    enter() {
        for _ in $(seq 200); do
            "${tm[@]}" capture-pane -p -t t | grep -qxF "$2" && { "${tm[@]}" send-keys -t t "$1" Enter; return; }
            sleep 0.05
        done
        echo "never shown: $2" && "${tm[@]}" capture-pane -p -t t | grep . && false
    }
    enter "zidiz-sim board -- sh -c 'kill -STOP \$\$; echo resumed'" 'outer$'
    enter 'fg' "[1]+  Stopped                 zidiz-sim board -- sh -c 'kill -STOP \$\$; echo resumed'"
    # A shell that suspends itself, in a process group of its own.
    enter "zidiz-sim board -- env PS1='inner\$ ' bash --norc --noprofile -i" resumed
    enter 'suspend' 'inner$'
    enter 'echo outer-$((6 * 7))' "[1]+  Stopped                 zidiz-sim board -- env PS1='inner\$ ' bash --norc --noprofile -i"
    enter 'fg' outer-42
    enter 'echo inner-$((6 * 7))' 'inner$'
    enter 'exit' inner-42
    enter 'echo back-$?' exit
    enter '' back-0
}

@test "COMMAND killed by a signal that dumps a core: the core is COMMAND's, none is zidiz-sim's" {
    # The caller's view of the end: the signal, and whether a core was dumped.
    waited='system @ARGV; printf "%d %s\n", $? & 127, $? & 128 ? "core" : "no core"'
    ulimit -c unlimited 2>/dev/null || skip "cores can't be dumped here"
    mkdir direct sim
    [ "$(cd direct && perl -e "$waited" sh -c 'kill -SEGV $$')" = "11 core" ] || skip "no core is dumped here"
    run sh -c 'cd sim && exec perl -e "$0" zidiz-sim ../board -- sh -c "kill -SEGV \$\$"' "$waited"
    [ "$output" = "11 no core" ] || { echo "$output"; false; }
    [ "$(ls direct | wc -l)" = "$(ls sim | wc -l)" ] || { ls direct sim; false; }
}

@test "a run refused for want of descriptors leaves nothing in TMPDIR" {
    mkdir tmp
    # From too few to load the libraries to enough for the whole run.
    for n in $(seq 4 14); do
        status=0
        bash -c 'ulimit -n "$1" && shift && exec "$@"' sh "$n" env TMPDIR="$PWD/tmp" zidiz-sim board -- true \
            >out 2>&1 || status=$?
        [ "$status" -eq 0 ] || [ "$status" -eq 97 ] || [ "$status" -eq 127 ] || { echo "-n $n: status $status: $(cat out)"; false; }
        [ -z "$(ls tmp)" ] || { echo "-n $n: left $(ls tmp): $(cat out)"; false; }
    done
}
