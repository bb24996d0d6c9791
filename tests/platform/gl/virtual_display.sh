#!/bin/sh
# Runs a command under a virtual X display of its own (1920x1080, 24 bits), then stops the display.
# The display is not reset when its last client leaves, so a test that opens and closes windows in
# turn never meets a server in the middle of a reset.
# The server picks a free display number itself and reports it once it accepts connections, so
# tests running side by side never race for a number or for one another's server.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/tolmo-display.XXXXXX") || exit 1
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dir/display" >"$dir/log" 2>&1 &
server=$!
stop() {
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    rm -rf "$dir"
}
trap stop EXIT
trap 'exit 130' INT TERM
tries=0
until grep -q '^[0-9][0-9]*$' "$dir/display" 2>/dev/null; do
    if ! kill -0 "$server" 2>/dev/null || [ "$tries" -ge 1000 ]; then
        echo "virtual display did not start:" >&2
        cat "$dir/log" >&2
        exit 1
    fi
    tries=$((tries + 1))
    sleep 0.01
done
DISPLAY=":$(cat "$dir/display")" "$@"
