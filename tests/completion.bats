#!/usr/bin/env bats
# The bash completion, driven through COMP_WORDS / COMP_CWORD against the
# simulated board. ZIDIZ and ZIDIZ_SIM name the built binary and simulator.

setup() {
    source "$BATS_TEST_DIRNAME/../completion/zidiz"
    board=$BATS_TEST_TMPDIR/board
    printf '%s\n' 'pin 0 1 0 LED0' 'pin 1 0 1 BTN0' 'pin 2 1 1 RELAY' 'pin 3 2 0 ODD' \
        'pin 4 0 0 ' 'pin 5 1 0 TWO WORDS' >"$board"
}

# complete WORD...: completes the last word of "zidiz WORD..." into $reply.
complete_words() {
    COMP_WORDS=("$ZIDIZ" "$@")
    COMP_CWORD=$#
    ZIDIZ_SIM_BOARD=$board LD_PRELOAD=$ZIDIZ_SIM _zidiz zidiz "${COMP_WORDS[COMP_CWORD]}"
    reply="${COMPREPLY[*]}"
}

@test "the command word completes to list, get and set" {
    complete_words ''
    [ "$reply" = "list get set" ]
    complete_words g
    [ "$reply" = "get" ]
    complete_words x
    [ "$reply" = "" ]
}

@test "the pin of get completes to every index and label" {
    complete_words get ''
    [ "$reply" = "0 LED0 1 BTN0 2 RELAY 3 ODD 4 5 TWO WORDS" ]
    complete_words get B
    [ "$reply" = "BTN0" ]
}

@test "the pin of set completes to output pins only" {
    complete_words set ''
    [ "$reply" = "0 LED0 2 RELAY 3 ODD 5 TWO WORDS" ]
    complete_words set R
    [ "$reply" = "RELAY" ]
}

@test "the level of set completes to high and low" {
    complete_words set RELAY ''
    [ "$reply" = "high low" ]
    complete_words set RELAY h
    [ "$reply" = "high" ]
    complete_words get RELAY ''
    [ "$reply" = "" ]
}

@test "a missing device completes nothing and prints nothing" {
    run bash -c 'unset ZIDIZ_SIM_BOARD; source "$1"; COMP_WORDS=("$2" get ""); COMP_CWORD=2;
                 LD_PRELOAD=$3 _zidiz zidiz ""; echo "reply=${COMPREPLY[*]}"' \
        _ "$BATS_TEST_DIRNAME/../completion/zidiz" "$ZIDIZ" "$ZIDIZ_SIM"
    [ "$status" -eq 0 ]
    [ "$output" = "reply=" ]
}
