#!/bin/sh
# relay.sh: switches the relay on while the button reads high.
level=$(zidiz get BTN0) || exit 1
if [ "$level" = high ]; then
    zidiz set RELAY high || { echo "relay.sh: RELAY did not switch" >&2; exit 2; }
fi
