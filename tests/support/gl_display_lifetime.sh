#!/bin/sh
# The shared virtual display lives as long as the process that started it: stopped, it ends; its
# owner gone without stopping it (a run killed or interrupted), it ends within a few seconds too.
#   gl_display_lifetime.sh WORK_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$1
mkdir -p "$work"

# The X server's process for the display a state file names, read from the server's lock file.
server_of() {
    display=$(head -n 1 "$1")
    number=${display#:}
    number=${number%%.*}
    tr -d ' \n' < "/tmp/.X$number-lock"
}

# Waits up to `limit` seconds for a process to end.
ends_within() {
    limit=$2
    waited=0
    while kill -0 "$1" 2>/dev/null; do
        [ $waited -ge $((limit * 10)) ] && return 1
        sleep 0.1
        waited=$((waited + 1))
    done
}

status=0

# expect_ended CASE SERVER SUFFIX: whether the server ended within five seconds; a failure kills it.
expect_ended() {
    what=$1
    if ends_within "$2" 5; then
        echo "$what display: ended"
    else
        echo "$what display: the server $2 still runs$3" >&2
        kill "$2" 2>/dev/null || true
        status=1
    fi
}

# Started and stopped: the server ends.
state="$work/stopped"
"$here/gl_display.sh" start "$state" $$
server=$(server_of "$state")
kill -0 "$server"
"$here/gl_display.sh" stop "$state"
expect_ended stopped "$server" ""

# Started by a process that dies without stopping it: the server ends with it.
state="$work/orphaned"
sh -c '"$1" start "$2" && exec sleep 600' owner "$here/gl_display.sh" "$state" &
owner=$!
waited=0
while [ ! -s "$state" ] && [ $waited -lt 150 ]; do
    sleep 0.1
    waited=$((waited + 1))
done
server=$(server_of "$state")
kill -0 "$server"
kill -9 "$owner"
wait "$owner" 2>/dev/null || true
expect_ended orphaned "$server" " after its owner died"
rm -f "$work/stopped"* "$work/orphaned"*
exit $status
