#!/bin/sh
# The shared virtual display of the OpenGL tests.
#   gl_display.sh start STATE_FILE   starts xvfb-run in the background and writes its DISPLAY and
#                                    XAUTHORITY to STATE_FILE
#   gl_display.sh stop STATE_FILE    ends it
# The display ends by itself after an hour, so an interrupted test run leaves nothing behind for long.
set -eu
command=$1
state=$2
keep="$state.keep"
case "$command" in
    start)
        rm -f "$state"
        : > "$keep"
        attempt=0
        while [ $attempt -lt 3 ]; do
            attempt=$((attempt + 1))
            # xvfb-run -a picks a free display number; the inner shell reports it and stays until stopped.
            # The server must not reset when its last client leaves: a test that closes its only
            # window and opens the next one would meet a server in the middle of a reset.
            nohup xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" sh -c '
                printf "%s\n%s\n" "$DISPLAY" "$XAUTHORITY" > "$1.tmp" && mv "$1.tmp" "$1"
                waited=0
                while [ -e "$2" ] && [ $waited -lt 3600 ]; do sleep 1; waited=$((waited + 1)); done
            ' gl-display "$state" "$keep" > "$state.log" 2>&1 &
            waited=0
            while [ $waited -lt 100 ]; do
                [ -s "$state" ] && exit 0
                sleep 0.1
                waited=$((waited + 1))
            done
        done
        echo "virtual display did not start" >&2
        cat "$state.log" >&2 || true
        exit 1
        ;;
    stop)
        rm -f "$keep" "$state"
        ;;
    *)
        echo "usage: gl_display.sh start|stop STATE_FILE" >&2
        exit 2
        ;;
esac
