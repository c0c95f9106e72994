#!/bin/sh
# relay-test.sh: tests relay.sh on simulated boards, no board needed.
fail() { echo "relay-test.sh: $*" >&2; exit 1; }
printf 'pin 0 1 0 RELAY\npin 1 0 1 BTN0\n' >pressed.board
printf 'pin 0 1 0 RELAY\npin 1 0 0 BTN0\n' >released.board
printf 'pin 0 1 0 RELAY\npin 1 0 1 BTN0\nfail write EIO\n' >broken.board

# Pressed: the relay is driven, and reads high afterwards.
out=$(zidiz-sim pressed.board -- sh -c './relay.sh && zidiz get RELAY')
[ "$out" = high ] || fail "pressed: RELAY is '$out'"
# Released: nothing is written.
rm -f calls.log
zidiz-sim released.board --log calls.log -- ./relay.sh || fail "released: status $?"
if grep -q '^write' calls.log; then fail "released: the relay was written"; fi
# A failed write is reported, with status 2.
zidiz-sim broken.board -- ./relay.sh >out.txt 2>err.txt
status=$?
[ "$status" = 2 ] || fail "broken: status $status"
grep -q 'did not switch' err.txt || fail "broken: no message"
echo "relay.sh: all cases pass"
