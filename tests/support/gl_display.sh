#!/bin/sh
# The shared virtual display of the OpenGL tests.
#   gl_display.sh start STATE_FILE [OWNER_PID]
#       starts xvfb-run in the background and writes its DISPLAY and XAUTHORITY to STATE_FILE. The
#       display belongs to OWNER_PID, by default the process that ran this script (ctest, which runs
#       the set-up test): it ends when that process is gone, however the run ends.
#   gl_display.sh stop STATE_FILE
#       ends it.
# The display lives as long as the run and no longer: a run may take hours on a slow machine, and an
# interrupted one must still leave no server behind.
set -eu
command=$1
state=$2
keep="$state.keep"

# The start time of a process in clock ticks since boot (field 22 of /proc/PID/stat), empty once it
# is gone: with the PID it names one process, never a later one that was given the same number. Kept
# as text so that the display's own shell below defines the same function.
process_start_function='
process_start() {
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    # The name in brackets may hold spaces; the fields after it start with field 3.
    rest=${stat##*) }
    set -- $rest
    shift 19
    echo "$1"
}
'
eval "$process_start_function"

case "$command" in
    start)
        owner=${3:-$PPID}
        owner_start=$(process_start "$owner")
        if [ -z "$owner_start" ]; then
            echo "the display's owner $owner is not running" >&2
            exit 1
        fi
        rm -f "$state"
        : > "$keep"
        attempt=0
        while [ $attempt -lt 3 ]; do
            attempt=$((attempt + 1))
            # xvfb-run -a picks a free display number; the inner shell reports it and stays while the
            # run goes on. When it leaves, xvfb-run ends the server.
            # The server must not reset when its last client leaves: a test that closes its only
            # window and opens the next one would meet a server in the middle of a reset.
            nohup xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" sh -c "$process_start_function"'
                printf "%s\n%s\n" "$DISPLAY" "$XAUTHORITY" > "$1.tmp" && mv "$1.tmp" "$1"
                while [ -e "$2" ] && [ "$(process_start "$3")" = "$4" ]; do sleep 1; done
            ' gl-display "$state" "$keep" "$owner" "$owner_start" > "$state.log" 2>&1 &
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
        echo "usage: gl_display.sh start STATE_FILE [OWNER_PID] | stop STATE_FILE" >&2
        exit 2
        ;;
esac
