#!/usr/bin/env bats
# The bash completion against the simulated board. ZIDIZ and ZIDIZ_SIM name
# the built binary and simulator. Most cases call the completion function as
# readline does (COMP_WORDS, COMP_LINE, $2 = readline's text to complete) in
# a shell of their own, with bash-completion loaded unless told otherwise.
# The last three type into real interactive shells under tmux and run the
# completed commands, checking the pins they drive in the simulator's log.
#
# The bash-completion loaded is the system's, or the one unpacked under the
# root directory ZIDIZ_BASH_COMPLETION_ROOT: scripts/check runs these tests
# again on Debian 13's that way. From 2.12 on, bash-completion keeps its
# deprecated functions in its bash_completion.d, which is read from the same
# root, as the system it comes from reads it.

me=completion.bats
# shellcheck source=scripts/lib.sh
. "$BATS_TEST_DIRNAME/../scripts/lib.sh"
completion=$BATS_TEST_DIRNAME/../completion/zidiz
bash_completion=${ZIDIZ_BASH_COMPLETION_ROOT:-}/usr/share/bash-completion/bash_completion
load_bash_completion=$(bash_completion_loader "${ZIDIZ_BASH_COMPLETION_ROOT:-}")

setup() {
    board=$BATS_TEST_TMPDIR/board
    cd "$BATS_TEST_TMPDIR"
    printf '%s\n' 'pin 0 1 0 LED0' 'pin 1 0 1 BTN0' 'pin 2 1 1 RELAY' 'pin 3 2 0 ODD' \
        'pin 4 0 0 ' 'pin 5 1 0 TWO WORDS' >"$board"
}

teardown() {
    local sock
    for sock in "$BATS_TEST_TMPDIR"/tmux-*; do
        [ -S "$sock" ] && tmux -S "$sock" kill-server 2>/dev/null
    done
    return 0
}

# Prints the version of the bash-completion under test: "2 11", "2 16 0".
bc_version() {
    bash -c 'eval "$1" && echo "${BASH_COMPLETION_VERSINFO[*]}"' _ "$load_bash_completion"
}

# loaded_ok NAME: the shell NAME loaded no bash-completion when its name
# ends in "bare", and the one under test otherwise. Without this check a
# shell meant to have bash-completion could pass without it, since the
# completion offers the same words bare.
loaded_ok() {
    local want=none got
    [[ $1 == *bare ]] || want=$(bc_version)
    got=$(cat "$BATS_TEST_TMPDIR/loaded.$1" 2>/dev/null)
    [ "$got" = "$want" ] || { echo "shell $1: bash-completion '$got' loaded, not '$want'"; return 1; }
}

# board RECORD...: the board, one "pin" line per record.
board() {
    printf 'pin %s\n' "$@" >"$board"
}

# tab [--bare] [--text TEXT] WORD...: completes the last word of
# "zidiz WORD..." into the array replies and into reply (the replies joined
# by spaces). --text: readline's text to complete, when it isn't the whole
# word (after an opening quote). --bare: without bash-completion. Without
# the board file, the device is absent. The completion must print nothing
# and leave no file behind. With TAB_SPY set, bash-completion's
# initializers are wrapped, and initializers lists those the completion
# called, in order.
tab() {
    local bare='' text sim=(LD_PRELOAD="$ZIDIZ_SIM")
    [ -e "$board" ] && sim+=(ZIDIZ_SIM_BOARD="$board")
    [ "$1" = --bare ] && bare=1 && shift
    if [ "$1" = --text ]; then text=$2 && shift 2; else text=${!#}; fi
    rm -f "$BATS_TEST_TMPDIR/replies"
    run env -u ZIDIZ_SIM_BOARD "${sim[@]}" bash -c '
        [ -n "$1" ] || eval "$2"
        . "$3"
        text=$4 out=$5
        shift 5
        COMP_WORDS=("$@") COMP_CWORD=$(($# - 1))
        COMP_LINE="${COMP_WORDS[*]}" COMP_POINT=${#COMP_LINE}
        [ -z "$TAB_SHOPT" ] || shopt -s "$TAB_SHOPT"
        if [ -n "$TAB_SPY" ]; then
            : >"$out.spy"
            for f in _comp_initialize _init_completion; do
                declare -F $f >/dev/null || continue
                eval "$(declare -f $f | sed "1s/^$f /spied$f /")"
                eval "$f() { echo $f >>\"\$out.spy\"; spied$f \"\$@\"; }"
            done
        fi
        _comp_cmd_zidiz zidiz "$text" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" >"$out"
        [ -z "$TAB_SHOPT" ] || shopt "$TAB_SHOPT" | tr -s "\t " " " >"$out.shopt"' \
        _ "$bare" "$load_bash_completion" "$completion" "$text" "$BATS_TEST_TMPDIR/replies" "$ZIDIZ" "$@"
    [ "$status" -eq 0 ]
    [ "$output" = "" ]
    [ -z "$(ls -A "$BATS_TEST_TMPDIR" | grep -vxE 'board|replies|replies.shopt|replies.spy|bin')" ]
    replies=()
    [ -s "$BATS_TEST_TMPDIR/replies" ] && mapfile -t replies <"$BATS_TEST_TMPDIR/replies"
    reply="${replies[*]}"
    initializers=''
    if [ -f "$BATS_TEST_TMPDIR/replies.spy" ]; then
        initializers=$(paste -sd' ' "$BATS_TEST_TMPDIR/replies.spy")
        rm "$BATS_TEST_TMPDIR/replies.spy"
    fi
    nocase=''
    if [ -f "$BATS_TEST_TMPDIR/replies.shopt" ]; then
        nocase=$(cut -d' ' -f2 "$BATS_TEST_TMPDIR/replies.shopt")
        rm "$BATS_TEST_TMPDIR/replies.shopt"
    fi
}

@test "the command word completes to list, get and set" {
    for bare in '' --bare; do
        tab $bare ''
        [ "$reply" = "list get set" ]
        tab $bare g
        [ "$reply" = "get" ]
        tab $bare x
        [ "$reply" = "" ]
    done
}

@test "bash-completion splits the line through _comp_initialize from 2.12 on, through _init_completion on 2.11" {
    local major minor want
    read -r major minor _ <<<"$(bc_version)"
    echo "# bash-completion $major.$minor ($bash_completion)" >&3
    if [ "$major" -gt 2 ] || [ "$minor" -ge 12 ]; then want=_comp_initialize; else want=_init_completion; fi
    # Where bash-completion completes the word itself, after a redirection
    # and after "$", or leaves a redirection out of the words, the line has
    # gone through its initializer; without it those complete nothing.
    # words typed | offered with bash-completion | offered without
    while IFS='|' read -r -a row; do
        eval "local words=(${row[0]})"
        TAB_SPY=1 ZIDIZ_TAB_VAR=1 tab "${words[@]}"
        [ "$reply" = "${row[1]}" ] || { echo "${row[0]}: offers '$reply'"; false; }
        [ "$initializers" = "$want" ] || { echo "${row[0]}: called '$initializers', not $want"; false; }
        ZIDIZ_TAB_VAR=1 tab --bare "${words[@]}"
        [ "$reply" = "${row[2]}" ] || { echo "${row[0]}: offers '$reply' bare"; false; }
    done <<'EOF'
get '>' bo|board|
get '$ZIDIZ_TAB_V'|$ZIDIZ_TAB_VAR|
'2>/dev/null' get L|LED0|
'2>/dev/null' set ''|0 LED0 2 RELAY 3 ODD 5 TWO\ WORDS|
get L|LED0|LED0
g|get|get
EOF
}

@test "the pin of get completes to every index and label in map order, that of set to outputs" {
    for bare in '' --bare; do
        tab $bare get ''
        [ "$reply" = '0 LED0 1 BTN0 2 RELAY 3 ODD 4 5 TWO\ WORDS' ]
        tab $bare get B
        [ "$reply" = "BTN0" ]
        tab $bare set ''
        [ "$reply" = '0 LED0 2 RELAY 3 ODD 5 TWO\ WORDS' ]
        tab $bare set R
        [ "$reply" = "RELAY" ]
    done
}

@test "the command word runs as the shell would find it, and command words match case-sensitively" {
    mkdir bin
    ln -s "$ZIDIZ" bin/zidiz
    # command word as typed | reply to "get L"
    while IFS='|' read -r word want; do
        for bare in '' --bare; do
            HOME=$BATS_TEST_TMPDIR ZIDIZ=$word tab $bare get L
            [ "$reply" = "$want" ]
        done
    done <<EOF
\\$ZIDIZ|LED0
'$ZIDIZ'|LED0
"$ZIDIZ"|LED0
~/bin/zidiz|LED0
~/bin/'zidiz'|LED0
'~'/bin/zidiz|
\\~/bin/zidiz|
\$HOME/bin/zidiz|
\$(touch pwned)|
"~/bin/zidiz|
EOF
    [ ! -e pwned ]
    for bare in '' --bare; do
        TAB_SHOPT=nocasematch tab $bare G
        [ "$reply" = "" ]
        TAB_SHOPT=nocasematch tab $bare GET ''
        [ "$reply" = "" ]
        TAB_SHOPT=nocasematch tab $bare get l
        [ "$reply" = "" ]
        TAB_SHOPT=nocasematch tab $bare set RELAY H
        [ "$reply" = "" ]
        TAB_SHOPT=nocasematch tab $bare get L
        [ "$reply" = "LED0" ]
        [ "$nocase" = on ]
    done
}

@test "the level of set completes to high and low" {
    for bare in '' --bare; do
        tab $bare set RELAY ''
        [ "$reply" = "high low" ]
        tab $bare set RELAY h
        [ "$reply" = "high" ]
        tab $bare get RELAY ''
        [ "$reply" = "" ]
        # Readline takes $'it\'s' for a closed quote and an open one, and
        # would append a quote to the level: the reply closes what it opens.
        tab $bare --text h set "\$'it\\'s'" h
        [ "$reply" = "high''" ]
        tab $bare --text '' set "\$'it\\'s'" ''
        [ "$reply" = "high'' low''" ]
    done
}

@test "a missing device, a failing device and a device with no pins complete nothing" {
    tab get ''
    [ -n "$reply" ]
    rm "$board"
    tab get ''
    [ "$reply" = "" ]
    for fault in 'fail open EACCES' 'fail count EIO' 'fail map ENOMEM' 'count 0'; do
        printf '%s\n' 'pin 0 1 0 LED0' "$fault" >"$board"
        tab get ''
        [ "$reply" = "" ]
        tab set L
        [ "$reply" = "" ]
    done
    # A run that fails offers nothing, whatever it printed before.
    mkdir bin
    printf '#!/bin/sh\necho "0 LED0 output low"\nexit 255\n' >bin/failing
    chmod +x bin/failing
    ZIDIZ=$PWD/bin/failing tab get ''
    [ "$reply" = "" ]
}

@test "a label that the tool reads as an index is not offered, its index is" {
    # label (as the board writes it) | offered as
    while IFS='|' read -r label offered; do
        board "0 1 0 $label" '1 1 1 ok'
        tab get ''
        [ "$reply" = "0 ${offered:+$offered }1 ok" ]
    done <<'EOF'
007|
12|
00|
\x20 5|
\x09+3|
-0|
-1|-1
+|+
0x1|0x1
5\x20|5\ 
\x20|\ 
EOF
}

@test "a label is offered only when no other reading of the listing is possible" {
    # board records | offered by get
    while IFS='|' read -r records offered; do
        eval "board $records"
        tab get ''
        [ "$reply" = "$offered" ] || { echo "$records: offers '$reply'"; false; }
    done <<'EOF'
'0 0 0 X output low\x0a9 Y'|0
'0 0 0 X output low\x0a9 Y' '1 1 0 LED1'|0 1 LED1
'1 1 0 LED1' '0 0 0 X output low\x0a9 Y' '2 1 0 LED2'|1 LED1 0 2 LED2
'0 1 0 A' '1 1 0 B'|0
'0 1 0 A' '1 1 0 B' '2 1 0 LED2'|0
'0 1 0 A' '1 1 0 BC'|0 A 1 BC
'0 1 0 AB' '1 1 0 CD'|0 AB 1 CD
'0 1 1 A' '1 1 0 B'|0 A 1 B
'0 1 0 A\x0a1 B' '2 1 0 LED2'|0 A$'\n'1\ B
EOF
}

# Reads rows "board records|offered by get|offered by set" and checks that
# the completion offers exactly those words for each board.
offers_table() {
    local records get set
    while IFS='|' read -r records get set; do
        eval "board $records"
        tab get ''
        [ "$reply" = "$get" ] || { echo "$records: get offers '$reply'"; return 1; }
        tab set ''
        [ "$reply" = "$set" ] || { echo "$records: set offers '$reply'"; return 1; }
    done
}

@test "where the listing reads more than one way, an index that every reading has is offered" {
    # One-byte labels: "0 A output low" and "1 B output low" are two pins, or
    # pin 0 alone, labelled "A output low\n1 B". Pin 0 is in every reading,
    # and an output in every one where the second line is an output too.
    # board records | offered by get | offered by set
    offers_table <<'EOF'
'0 1 0 A' '1 1 0 B'|0|0
'0 1 0 A' '1 0 1 B'|0|
'0 1 0 A' '1 0 1 B' '2 1 0 C'|0|
'0 0 0 A' '1 1 0 B'|0|
'0 1 0 A' '1 1 0 B' '2 1 0 C' '3 1 0 D' '4 1 0 E' '5 1 0 F' '6 1 0 G' '7 1 0 H' '8 1 0 I' '9 1 0 J' '10 1 0 K'|0|0
'5 1 0 LED5' '0 1 0 A' '1 1 0 B' '7 0 0 LED7'|0|0
'0 1 0 A' '0 0 0 B'|0|
EOF
    # What is offered drives the pin it names.
    board '0 1 0 A' '1 1 0 B' '2 1 0 C'
    tab set ''
    [ "$reply" = 0 ]
    rm -f log
    ZIDIZ_SIM_BOARD=$board ZIDIZ_SIM_LOG=log LD_PRELOAD=$ZIDIZ_SIM "$ZIDIZ" set "${replies[0]}" high
    grep -qx 'write 4 {0,1}' log
}

@test "a pin the tool can't select is not offered: an index not below the count, an input first under its index, a label not its first" {
    # board records | offered by get | offered by set
    offers_table <<'EOF'
'1 1 0 LED1' '5 1 0 LED5'|1 LED1|1 LED1
'1 0 0 IN1' '1 1 0 OUT1'|1 IN1 1 OUT1|
'0 1 0 SAME' '1 1 0 SAME'|0 SAME 1|0 SAME 1
'0 0 0 SAME' '1 1 0 SAME'|0 SAME 1|1
'0 1 0 A\x0a1 B' '2 1 0 LED2'|0 A$'\n'1\ B|0 A$'\n'1\ B
'5 1 0 A' '0 1 0 B'||
'0 1 0 X' '1 1 0 B' '3 1 0 LONGLABEL3' '4 1 0 LONGLABEL4' '2 1 0 X'|0 3 LONGLABEL3 2|0 3 LONGLABEL3 2
EOF
}

# The labels of the quoting cases: each starts differently, and the pin of
# each is high, so "get" of the completed word prints "high".
quoting_board() {
    board '0 1 1 MY LED' '1 1 1 $(touch pwned)' '2 1 1 `touch bq`' '3 1 1 st*r' "4 1 1 it's" \
        '5 1 1 q"uo' '6 1 1 back\x5csl' '7 1 1 T\x09AB' '8 1 1 nl\x0aline' '9 1 1 A:B' \
        '10 1 1 c=d' '11 1 1 a!b' '12 1 1 ~root' "13 1 1 end'" '14 1 1 x;y&z>w<v' '15 1 1 #hash' \
        '16 1 1 {u,v}' '17 1 0 007'
}

@test "an unquoted prefix completes to the label as one quoted word, which runs nothing" {
    quoting_board
    # typed | reply | the label it stands for
    while IFS='|' read -r typed want label; do
        printf -v label '%b' "$label"
        tab get "$typed"
        [ "${#replies[@]}" -eq 1 ]
        [ "${replies[0]}" = "$want" ]
        # The shell reads the reply back as the label, in one word.
        (eval "set -- ${replies[0]}" && [ $# -eq 1 ] && [ "$1" = "$label" ])
        [ ! -e pwned ] && [ ! -e bq ] && [ ! -e w ]
    done <<'EOF'
M|MY\ LED|MY LED
\$|\$\(touch\ pwned\)|$(touch pwned)
\`|\`touch\ bq\`|`touch bq`
s|st\*r|st*r
i|it\'s|it's
q|q\"uo|q"uo
b|back\\sl|back\\sl
T|T$'\t'AB|T\tAB
n|nl$'\n'line|nl\nline
a|a\!b|a!b
~|\~root|~root
x|x\;y\&z\>w\<v|x;y&z>w<v
\#|\#hash|#hash
{|\{u,v\}|{u,v}
EOF
}

@test "a quoted or escaped prefix completes, quoted for its context" {
    quoting_board
    # typed | readline's text | reply | the label it stands for
    while IFS='|' read -r typed text want label; do
        printf -v label '%b' "$label"
        for bare in '' --bare; do
            tab $bare --text "$text" get "$typed"
            [ "${#replies[@]}" -eq 1 ]
            [ "${replies[0]}" = "$want" ]
        done
        # Readline puts the reply in place of its text, the opening quote
        # too when the reply starts with it, and then closes a quote left
        # open unless the reply ends with that quote character.
        local lead=${typed%"$text"} open=${typed:0:1}
        [ "$open" = '$' ] && open=\'
        [[ $open == [\'\"] && $want == "$open"* ]] && lead=${lead%?}
        local word=$lead$want
        [[ $open == [\'\"] && $want != *"$open" ]] && word+=$open
        (eval "set -- $word" && [ $# -eq 1 ] && [ "$1" = "$label" ])
        [ ! -e pwned ] && [ ! -e bq ]
    done <<'EOF'
'MY|MY|MY LED'|MY LED
"MY|MY|MY LED"|MY LED
$'MY|MY|MY LED'|MY LED
$'\115Y|\115Y|MY LED'|MY LED
$'\x4dY|\x4dY|MY LED'|MY LED
MY\ |MY\ |MY\ LED|MY LED
MY\|MY\|MY\ LED|MY LED
"MY\|MY\|MY LED"|MY LED
'$|$|$(touch pwned)'|$(touch pwned)
"\$|\$|\$(touch pwned)"|$(touch pwned)
"\`|\`|\`touch bq\`"|`touch bq`
'it|it|it'\''s'|it's
"it|it|it's"|it's
$'it|it|it\'s'|it's
"q|q|q\"uo"|q"uo
'q|q|q"uo'|q"uo
'en|en|end'\'''|end'
$'en|en|end\''|end'
"ba|ba|back\\sl"|back\\sl
$'ba|ba|back\\sl'|back\\sl
'T|T|T'$'\t''AB'|T\tAB
"n|n|nl"$'\n'"line"|nl\nline
$'n|n|nl\nline'|nl\nline
"a|a|a"\!"b"|a!b
'a|a|a!b'|a!b
"s|s|st*r"|st*r
EOF
}

@test "a prefix with an expansion in it completes nothing and runs nothing" {
    quoting_board
    for typed in '$(touch pwned)' '`touch pwned`' '"$(touch pwned)' '"`' 'M$HOME' '"M$HOME' '${x:=pwned}' \
        "\$'\\u0041'"; do
        tab get "$typed"
        [ "$reply" = "" ]
        tab --bare get "$typed"
        [ "$reply" = "" ]
    done
}

@test "bytes above 127 go in as they are under UTF-8, as escapes in any other locale; control characters as escapes" {
    board '0 1 1 \xc3\xa9t\xe9' '1 1 1 E\x1b[2J\x7f\x0d'
    LC_ALL=C.UTF-8 tab get ''
    [ "$reply" = "0 "$'\xc3\xa9t\xe9'" 1 E\$'\\x1b'\\[2J\$'\\x7f'\$'\\x0d'" ]
    (eval "set -- ${replies[3]}" && [ "$1" = $'E\e[2J\x7f\r' ])
    LC_ALL='' LC_CTYPE='' LANG=C.utf8 tab get $'\xc3'
    [ "$reply" = $'\xc3\xa9t\xe9' ]
    # Elsewhere a byte above 127 may start a character that takes in the
    # next byte (a \ or a quote, in Big5 or GBK): it goes in on its own.
    local locale
    for locale in C POSIX; do
        LC_ALL=$locale tab get ''
        [ "$reply" = "0 \$'\\xc3'\$'\\xa9't\$'\\xe9' 1 E\$'\\x1b'\\[2J\$'\\x7f'\$'\\x0d'" ]
        (eval "set -- ${replies[1]}" && [ "$1" = $'\xc3\xa9t\xe9' ])
        # Readline puts this reply in place of the opening quote too.
        LC_ALL=$locale tab --text $'\xc3' get "'"$'\xc3'
        [ "$reply" = "''\$'\\xc3'''\$'\\xa9''t'\$'\\xe9'''" ]
        (eval "set -- ${replies[0]}" && [ "$1" = $'\xc3\xa9t\xe9' ])
    done
}

@test "a label holding a newline is one word, and the pins after it still complete" {
    board '0 1 1 A\x0aB' '1 1 0 C' '2 0 0 \x0a3 x output low' '3 1 0 D' '4 1 0 \x0a\x0a\x0a' '5 1 0 E'
    tab get ''
    [ "$reply" = "0 A\$'\\n'B 1 C 2 \$'\\n'3\\ x\\ output\\ low 3 D 4 \$'\\n'\$'\\n'\$'\\n' 5 E" ]
    tab set ''
    [ "$reply" = "0 A\$'\\n'B 1 C 3 D 4 \$'\\n'\$'\\n'\$'\\n' 5 E" ]
}

# The completion in a real interactive bash: type, TAB, run the completed
# command. zidiz is the built binary with the simulated driver preloaded.
@test "in an interactive bash, TAB inserts the label as a word that the tool gets whole" {
    command -v tmux >/dev/null || skip "needs tmux"
    quoting_board
    mkdir bin
    printf '#!/bin/sh\nLD_PRELOAD=%s exec %s "$@"\n' "$ZIDIZ_SIM" "$ZIDIZ" >bin/zidiz
    chmod +x bin/zidiz
    local rc=$BATS_TEST_TMPDIR/rc out=$BATS_TEST_TMPDIR/out
    for with in bash-completion bare; do
        {
            echo "PS1='\$ ' HISTFILE=/dev/null"
            [ $with = bare ] || echo "$load_bash_completion"
            echo ". $completion"
            echo "echo \"\${BASH_COMPLETION_VERSINFO[*]:-none}\" >$BATS_TEST_TMPDIR/loaded.$with"
            echo "bind 'set bell-style none'"
        } >"$rc"
        # A server of its own each time, on a socket in the test's directory:
        # a new client can reach a server that is still shutting down.
        local tm=(tmux -S "$BATS_TEST_TMPDIR/tmux-$with")
        # The server outlives the client: it must not hold bats's output (fd 3),
        # or a server left behind keeps the whole run waiting.
        "${tm[@]}" -f /dev/null new-session -d -x 200 -y 50 \
            "env -i HOME=$BATS_TEST_TMPDIR PATH=$BATS_TEST_TMPDIR/bin:/usr/bin:/bin TERM=xterm \
             ZIDIZ_SIM_BOARD=$board bash --noprofile --rcfile $rc -i" 3>&-
        : >"$out"
        local n=0
        # typed | the label the tool must get
        while IFS='|' read -r typed label; do
            printf -v label '%b' "$label"
            "${tm[@]}" send-keys -l "zidiz get $typed"
            "${tm[@]}" send-keys Tab
            "${tm[@]}" send-keys -l " >>$out; printf '%q\\n' \"\$_\" >>$out"
            "${tm[@]}" send-keys Enter
            n=$((n + 2))
            # The wait is long: beside the other legs, a loaded machine can
            # take many seconds to run one line, and only a hang runs it out.
            for _ in $(seq 1200); do
                [ "$(wc -l <"$out")" -ge $n ] && break
                sleep 0.1
            done
            [ "$(sed -n "$((n - 1))p" "$out")" = high ]
            [ "$(sed -n "${n}p" "$out")" = "$(printf %q "$label")" ]
        done <<'EOF'
M|MY LED
'MY|MY LED
"M|MY LED
MY\ |MY LED
\$|$(touch pwned)
'$(|$(touch pwned)
"\$|$(touch pwned)
\`|`touch bq`
"\`|`touch bq`
s|st*r
'i|it's
"it|it's
$'i|it's
q|q"uo
"q|q"uo
b|back\\sl
"b|back\\sl
T|T\tAB
'T|T\tAB
n|nl\nline
"n|nl\nline
A:|A:B
c|c=d
c=|c=d
a|a!b
"a|a!b
~|~root
'en|end'
"en|end'
$'en|end'
x|x;y&z>w<v
\#|#hash
{|{u,v}
0|0
EOF
        "${tm[@]}" kill-server
        [ ! -e pwned ] && [ ! -e bq ] && [ ! -e w ]
        loaded_ok $with
    done
}

# shell NAME WITH KEYS [ENV...]: starts an interactive bash in the tmux
# session NAME, on one tmux server of the test's own, for the cases below.
# WITH is bash-completion or bare, KEYS binds TAB to complete or to
# menu-complete, and the completion is loaded. The zidiz on its PATH runs
# the built binary on the simulated driver, which logs to log.NAME. ENV...
# are further variables, such as the locale. The locale is C unless one is
# given, because in C readline takes each byte above 127 as it comes, where
# under UTF-8 it would wait for the rest of a character. The terminal passes
# every byte to readline as typed, even while a command runs, because it
# has no signal characters and no line editing; so a whole batch of lines
# can be typed ahead.
shell() {
    local name=$1 with=$2 keys=$3 rc=$BATS_TEST_TMPDIR/rc.$1
    shift 3
    if [ ! -x bin/zidiz ]; then
        mkdir -p bin
        printf '#!/bin/sh\nLD_PRELOAD=%s exec %s "$@"\n' "$ZIDIZ_SIM" "$ZIDIZ" >bin/zidiz
        chmod +x bin/zidiz
    fi
    {
        echo "PS1='\$ ' PS2='> ' HISTFILE=/dev/null"
        echo "stty -icanon -isig -iexten -ixon -icrnl -echo min 1 time 0 intr undef quit undef susp undef"
        [ "$with" = bare ] || echo "$load_bash_completion"
        echo ". $completion"
        echo "echo \"\${BASH_COMPLETION_VERSINFO[*]:-none}\" >$BATS_TEST_TMPDIR/loaded.$name"
        echo "bind 'set bell-style none'; bind 'set input-meta on'; bind 'set convert-meta off'"
        [ "$keys" = menu ] && echo "bind 'TAB:menu-complete'"
        echo ": >$BATS_TEST_TMPDIR/ready.$name"
    } >"$rc"
    local tm=(tmux -S "$BATS_TEST_TMPDIR/tmux-shells" -f /dev/null)
    "${tm[@]}" new-session -d -s "$name" -x 200 -y 50 \
        "env -i HOME=$BATS_TEST_TMPDIR PATH=$BATS_TEST_TMPDIR/bin:/usr/bin:/bin TERM=xterm \
         ZIDIZ_SIM_BOARD=$board ZIDIZ_SIM_LOG=$BATS_TEST_TMPDIR/log.$name $* \
         bash --noprofile --rcfile $rc -i" 3>&-
}

# type_into NAME FILE: types the bytes of FILE into shell NAME once it is
# ready, then a line that creates done.NAME. A paste passes the bytes as they
# are (send-keys would hold back what looks like part of a UTF-8 character).
type_into() {
    local tm=(tmux -S "$BATS_TEST_TMPDIR/tmux-shells")
    for _ in $(seq 1200); do
        [ -e "$BATS_TEST_TMPDIR/ready.$1" ] && break
        sleep 0.1
    done
    printf 'touch %s/done.%s\r' "$BATS_TEST_TMPDIR" "$1" >>"$2"
    "${tm[@]}" load-buffer -b "$1" "$2"
    "${tm[@]}" paste-buffer -r -d -b "$1" -t "$1"
}

# wait_done NAME...: waits for each shell's done file, for as long as the
# logs keep growing; two minutes without growth count as a hang, since a
# loaded machine can stall a shell for many seconds.
wait_done() {
    local name size last='' still=0
    for name; do
        while [ ! -e "$BATS_TEST_TMPDIR/done.$name" ]; do
            size=$(cat "$BATS_TEST_TMPDIR"/log.* 2>/dev/null | wc -c)
            if [ "$size" = "$last" ]; then
                still=$((still + 1))
                [ $still -lt 600 ] || break
            else
                still=0 last=$size
            fi
            sleep 0.2
        done
    done
}

# same_writes NAME WANT: the pins that shell NAME's runs drove, one
# "write 4 {IDX,1}" line each, are those in file WANT; else the first
# difference and the screen.
same_writes() {
    grep -a '^write ' "$BATS_TEST_TMPDIR/log.$1" >"$BATS_TEST_TMPDIR/got.$1"
    if ! diff "$2" "$BATS_TEST_TMPDIR/got.$1" >"$BATS_TEST_TMPDIR/diff.$1"; then
        echo "shell $1: the pins driven differ from the pins offered:"
        head -20 "$BATS_TEST_TMPDIR/diff.$1"
        tmux -S "$BATS_TEST_TMPDIR/tmux-shells" capture-pane -p -t "$1" | grep . | tail -8
        return 1
    fi
}

# drive_shells NAME...: types keys.NAME into each shell NAME at once, waits
# for them all, and checks each against want.NAME (files in the test's
# directory); fails if any shell drove other pins.
drive_shells() {
    local name failed=0
    for name; do
        type_into "$name" "$BATS_TEST_TMPDIR/keys.$name"
    done
    wait_done "$@"
    for name; do
        same_writes "$name" "$BATS_TEST_TMPDIR/want.$name" || failed=1
        loaded_ok "$name" || failed=1
    done
    return $failed
}

# typed CONTEXT BYTE: sets k to how a user types the byte after the
# context's opening quote (as printf %b text): control characters after C-v
# (quoted-insert), and what the context can't hold as it is, escaped.
typed() {
    local ctx=$1 b=$2
    printf -v k '\\x%02x' "$b"
    ((b < 32 || b == 127)) && k="\\x16$k"
    case $ctx in
    bare)
        if ((b == 10)); then
            k="\$'\\\\n'"
        elif ((b < 48 || (b > 57 && b < 65) || (b > 90 && b < 97) || b > 122)); then
            k="\\\\$k"
        fi
        ;;
    sq) ((b == 39)) && k="'\\\\''" ;;
    dq) ((b == 34 || b == 92 || b == 36 || b == 96)) && k="\\\\$k" ;;
    dollar) ((b == 39 || b == 92)) && k="\\\\$k" ;;
    esac
    return 0
}

@test "in an interactive bash, a label of any first byte, in any quote context, with TAB or menu-complete, drives the pin offered" {
    command -v tmux >/dev/null || skip "needs tmux"
    # For every byte b but NUL, pins 2(b-1) and 2b-1 of the board carry the
    # labels bQ and bR. They are outputs, so "set ... high" on either writes
    # {idx,1} to the log.
    local b
    for ((b = 1; b < 256; b++)); do
        printf 'pin %d 1 0 \\x%02xQ\npin %d 1 0 \\x%02xR\n' $((2 * b - 2)) "$b" $((2 * b - 1)) "$b"
    done >"$board"
    # With menu-complete, the prefix b offers both labels, in that order.
    # When b is a digit, the indexes that start with it come first, so the
    # label takes that many more TABs.
    local digit tabs=() k
    for digit in 0 1 2 3 4 5 6 7 8 9; do
        k=$(seq 0 509 | grep -c "^$digit")
        printf -v "tabs[$digit]" '\\t%.0s' $(seq $((k + 1)))
    done
    local name names=() with keys ctx open keyfile want n
    for with in bash-completion bare; do
        for keys in complete menu; do
            name=$keys-$with keyfile=$BATS_TEST_TMPDIR/keys.$name want=$BATS_TEST_TMPDIR/want.$name
            names+=("$name")
            for ctx in bare sq dq dollar; do
                case $ctx in bare) open='' ;; sq) open="'" ;; dq) open='"' ;; dollar) open="\$'" ;; esac
                for ((b = 1; b < 256; b++)); do
                    typed $ctx $b
                    if [ "$keys" = complete ]; then
                        # The prefix bQ is one label.
                        printf "zidiz set %s${k}Q\\t high\\r" "$open"
                        echo "write 4 {$((2 * b - 2)),1}" >&4
                    else
                        n='\t'
                        ((b >= 48 && b <= 57)) && n=${tabs[b - 48]}
                        printf "zidiz set %s$k$n high\\rzidiz set %s$k$n\\t high\\r" "$open" "$open"
                        printf 'write 4 {%d,1}\nwrite 4 {%d,1}\n' $((2 * b - 2)) $((2 * b - 1)) >&4
                    fi
                done
            done >"$keyfile" 4>"$want"
            shell "$name" "$with" "$keys"
        done
    done
    drive_shells "${names[@]}"
}

@test "in an interactive bash, the quote the user opened stays, in a Big5 locale too, and a ~ command word completes" {
    command -v tmux >/dev/null || skip "needs tmux"
    # A reply that starts with the quote the user opened ('\''q for 'q)
    # must not take the place of that quote. Menu-complete on ' offers
    # !RESET, 'q, 'r, 0 and so on, and \q (pin 2) must never be what runs.
    board '0 1 0 \x27q' '1 1 0 \x27r' '2 1 0 \x5cq' '3 1 0 !RESET' '4 1 0 k=\x27q' '5 1 0 LED'
    local name
    for name in menu-bash-completion menu-bare; do
        shell "$name" "${name#menu-}" menu
        printf "zidiz set '\\t high\\rzidiz set '\\t\\t high\\rzidiz set '\\t\\t\\t high\\r" >"keys.$name"
        printf 'write 4 {%d,1}\n' 3 0 1 >"want.$name"
    done
    for name in complete-bash-completion complete-bare; do
        shell "$name" "${name#complete-}" complete
        # typed (printf format) | the pin offered
        while IFS='|' read -r typed pin; do
            printf "$typed\\t high\\r"
            printf 'write 4 {%d,1}\n' "$pin" >&4
        done >"keys.$name" 4>"want.$name" <<'CASES'
zidiz set "!R|3
zidiz set '!R|3
zidiz set k='|4
zidiz set k="|4
zidiz set $'\\'q|0
zidiz set '\\'|2
~/bin/zidiz set LE|5
zidiz "set" LE|5
zidiz set $'\\'q' h|0
zidiz set $'\\'r\t h|1
CASES
    done
    # In Big5 the byte \x5c (\) may end a character, and there it is no
    # escape. The label \xa5\x5c\x20x is typed up to its space in each
    # context.
    local names=(menu-bash-completion menu-bare complete-bash-completion complete-bare)
    local locales=$BATS_TEST_TMPDIR/locales big5=''
    mkdir -p "$locales"
    if localedef -i zh_TW -f BIG5 "$locales/zh_TW.BIG5" >/dev/null 2>&1; then
        big5=1
        names+=(big5-bash-completion big5-bare)
        board=$BATS_TEST_TMPDIR/big5.board
        board '0 1 0 \xa5\x5c\x20x' '1 1 0 \xa5\x5c\x20y' '2 1 0 \xa5\x5c'
        for name in big5-bash-completion big5-bare; do
            shell "$name" "${name#big5-}" complete LOCPATH="$locales" LC_ALL=zh_TW.BIG5
            printf 'zidiz set %s\xa5\x5c%sx\t high\r' '' '\ ' "'" ' ' '"' ' ' '$'"'" ' ' >"keys.$name"
            printf 'write 4 {%d,1}\n' 0 0 0 0 >"want.$name"
        done
    fi
    drive_shells "${names[@]}" || return 1
    [ -n "$big5" ] || skip "the Big5 part needs the locales package (localedef's BIG5 sources)"
}
