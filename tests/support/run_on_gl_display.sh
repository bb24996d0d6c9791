#!/bin/sh
# Runs an OpenGL test program on the virtual display that the test set-up started (its DISPLAY and
# XAUTHORITY are in $TOLMO_GL_DISPLAY_FILE), or under a display of its own when run by hand. Listing
# tests needs none. LeakSanitizer is told about the system graphics libraries' process-long allocations.
here=$(cd "$(dirname "$0")" && pwd)
LSAN_OPTIONS="suppressions=$here/lsan_gl.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# llvmpipe draws and runs compute work on the calling thread: it starts no threads of its own, so
# none can still be running when LeakSanitizer stops the process at exit to look for leaks. Tests
# run side by side, so driver threads would gain nothing either.
LP_NUM_THREADS=0
# Mesa's compiled-shader cache lives in the build tree beside the programs, not in the user's home.
MESA_SHADER_CACHE_DIR=$(cd "$(dirname "$1")/.." && pwd)/mesa-shader-cache
export LSAN_OPTIONS LP_NUM_THREADS MESA_SHADER_CACHE_DIR
case " $* " in
    *" --gtest_list_tests"*) exec "$@" ;;
esac
if [ -n "${TOLMO_GL_DISPLAY_FILE:-}" ] && [ -s "$TOLMO_GL_DISPLAY_FILE" ]; then
    { read -r DISPLAY; read -r XAUTHORITY; } < "$TOLMO_GL_DISPLAY_FILE"
    export DISPLAY XAUTHORITY
    launch() { "$@"; }
else
    launch() { xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" "$@"; }
fi

# LeakSanitizer's exit-time check stops the process from a tracer thread of its own. With Mesa loaded
# that tracer has been seen to fault now and then after every test had passed ("Tracer caught signal
# 11", then "LeakSanitizer has encountered a fatal error"): a fault of the check itself, which says
# nothing about leaks. Such a run is repeated once; a leak report, a failed test or a second fault of
# the tracer fails as always. The program's output is kept in the build tree to look for it.
output=$(mktemp "$(dirname "$1")/../gl-stdout.XXXXXX")
errors=$(mktemp "$(dirname "$1")/../gl-stderr.XXXXXX")
trap 'rm -f "$output" "$errors"' EXIT
attempt=1
while :; do
    status=0
    launch "$@" > "$output" 2> "$errors" || status=$?
    cat "$output"
    cat "$errors" >&2
    [ "$status" -ne 0 ] && [ "$attempt" -eq 1 ] &&
        grep -q "^Tracer caught signal" "$errors" &&
        grep -q "LeakSanitizer has encountered a fatal error" "$errors" &&
        ! grep -q "ERROR: LeakSanitizer: detected memory leaks" "$errors" &&
        ! grep -q "^\[  FAILED  \]" "$output" || exit "$status"
    echo "[run_on_gl_display] the leak check's tracer faulted at exit; running the program once more" >&2
    attempt=2
done
