#!/bin/sh
# Runs an OpenGL test program on the virtual display that the test set-up started (its DISPLAY and
# XAUTHORITY are in $TOLMO_GL_DISPLAY_FILE), or under a display of its own when run by hand. Listing
# tests needs none. LeakSanitizer is told about the system graphics libraries' process-long allocations.
here=$(cd "$(dirname "$0")" && pwd)
LSAN_OPTIONS="suppressions=$here/lsan_gl.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# llvmpipe starts one thread per core for every context; tests run side by side.
LP_NUM_THREADS=${LP_NUM_THREADS:-2}
export LSAN_OPTIONS LP_NUM_THREADS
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
