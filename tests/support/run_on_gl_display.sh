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
    # Under ctest the driver's shader cache stays in the build tree, beside the display file,
    # rather than in the user's ~/.cache.
    MESA_SHADER_CACHE_DIR=${MESA_SHADER_CACHE_DIR:-$(dirname "$TOLMO_GL_DISPLAY_FILE")/mesa-shader-cache}
    export DISPLAY XAUTHORITY MESA_SHADER_CACHE_DIR
    exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" "$@"
