#!/usr/bin/env bats
# The bash completion against the simulated board. ZIDIZ and ZIDIZ_SIM name
# the built binary and simulator. Most cases call the completion function as
# readline does (COMP_WORDS, COMP_LINE, $2 = readline's text to complete) in
# a shell of their own, with bash-completion loaded unless told otherwise;
# the last one types into a real interactive bash under tmux and runs the
# completed command.

completion=$BATS_TEST_DIRNAME/../completion/zidiz
bash_completion=/usr/share/bash-completion/bash_completion

setup() {
    board=$BATS_TEST_TMPDIR/board
    cd "$BATS_TEST_TMPDIR"
    printf '%s\n' 'pin 0 1 0 LED0' 'pin 1 0 1 BTN0' 'pin 2 1 1 RELAY' 'pin 3 2 0 ODD' \
        'pin 4 0 0 ' 'pin 5 1 0 TWO WORDS' >"$board"
}

teardown() {
    local with
    for with in bash-completion bare; do
        [ -S "$BATS_TEST_TMPDIR/tmux-$with" ] && tmux -S "$BATS_TEST_TMPDIR/tmux-$with" kill-server 2>/dev/null
    done
    return 0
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
# and leave no file behind.
tab() {
    local bare='' text sim=(LD_PRELOAD="$ZIDIZ_SIM")
    [ -e "$board" ] && sim+=(ZIDIZ_SIM_BOARD="$board")
    [ "$1" = --bare ] && bare=1 && shift
    if [ "$1" = --text ]; then text=$2 && shift 2; else text=${!#}; fi
    rm -f "$BATS_TEST_TMPDIR/replies"
    run env -u ZIDIZ_SIM_BOARD "${sim[@]}" bash -c '
        [ -n "$1" ] || . "$2"
        . "$3"
        text=$4 out=$5
        shift 5
        COMP_WORDS=("$@") COMP_CWORD=$(($# - 1))
        COMP_LINE="${COMP_WORDS[*]}" COMP_POINT=${#COMP_LINE}
        _zidiz zidiz "$text" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" >"$out"' \
        _ "$bare" "$bash_completion" "$completion" "$text" "$BATS_TEST_TMPDIR/replies" "$ZIDIZ" "$@"
    [ "$status" -eq 0 ]
    [ "$output" = "" ]
    [ -z "$(ls -A "$BATS_TEST_TMPDIR" | grep -vxE 'board|replies|bin')" ]
    replies=()
    [ -s "$BATS_TEST_TMPDIR/replies" ] && mapfile -t replies <"$BATS_TEST_TMPDIR/replies"
    reply="${replies[*]}"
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

@test "the level of set completes to high and low" {
    for bare in '' --bare; do
        tab $bare set RELAY ''
        [ "$reply" = "high low" ]
        tab $bare set RELAY h
        [ "$reply" = "high" ]
        tab $bare get RELAY ''
        [ "$reply" = "" ]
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
        # Readline puts the reply in place of its text, and then closes a
        # quote left open unless the reply ends with that quote character.
        local word=${typed%"$text"}$want open=${typed:0:1}
        [ "$open" = '$' ] && open=\'
        [[ $open == [\'\"] && $want != *"$open" ]] && word+=$open
        (eval "set -- $word" && [ $# -eq 1 ] && [ "$1" = "$label" ])
        [ ! -e pwned ] && [ ! -e bq ]
    done <<'EOF'
'MY|MY|MY LED|MY LED
"MY|MY|MY LED|MY LED
$'MY|MY|MY LED|MY LED
$'\115Y|\115Y|MY LED|MY LED
$'\x4dY|\x4dY|MY LED|MY LED
MY\ |MY\ |MY\ LED|MY LED
MY\|MY\|MY\ LED|MY LED
"MY\|MY\|MY LED|MY LED
'$|$|$(touch pwned)|$(touch pwned)
"\$|\$|\$(touch pwned)|$(touch pwned)
"\`|\`|\`touch bq\`|`touch bq`
'it|it|it'\''s|it's
"it|it|it's|it's
$'it|it|it\'s|it's
"q|q|q\"uo|q"uo
'q|q|q"uo|q"uo
'en|en|end'\'''|end'
$'en|en|end\''|end'
"ba|ba|back\\sl|back\\sl
$'ba|ba|back\\sl|back\\sl
'T|T|T'$'\t''AB|T\tAB
"n|n|nl"$'\n'"line|nl\nline
$'n|n|nl\nline|nl\nline
"a|a|a"\!"b|a!b
'a|a|a!b|a!b
"s|s|st*r|st*r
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

@test "bytes above 127 go in as they are, control characters as escapes" {
    board '0 1 1 \xc3\xa9t\xe9' '1 1 1 E\x1b[2J\x7f\x0d'
    tab get ''
    [ "$reply" = "0 "$'\xc3\xa9t\xe9'" 1 E\$'\\x1b'\\[2J\$'\\x7f'\$'\\x0d'" ]
    (eval "set -- ${replies[3]}" && [ "$1" = $'E\e[2J\x7f\r' ])
    tab get $'\xc3'
    [ "$reply" = $'\xc3\xa9t\xe9' ]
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
            [ $with = bare ] || echo ". $bash_completion"
            echo ". $completion"
            echo "bind 'set bell-style none'"
        } >"$rc"
        # A server of its own each time, on a socket in the test's directory:
        # a new client can reach a server that is still shutting down.
        local tm=(tmux -S "$BATS_TEST_TMPDIR/tmux-$with")
        "${tm[@]}" -f /dev/null new-session -d -x 200 -y 50 \
            "env -i HOME=$BATS_TEST_TMPDIR PATH=$BATS_TEST_TMPDIR/bin:/usr/bin:/bin TERM=xterm \
             ZIDIZ_SIM_BOARD=$board bash --noprofile --rcfile $rc -i"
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
            for _ in $(seq 100); do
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
    done
}
