#!/usr/bin/env bash
# Developer entry point: installs what the build needs, configures, builds, then runs the program or the tests.
#   ./dev.sh run -- ARGS   optimised build, then runs tolmo-native ARGS
#   ./dev.sh test          sanitizer build of everything, then every test; then the threaded
#                          units' suites in a ThreadSanitizer tree (build/tsan, label tsan)
#   ./dev.sh bench [ARGS]  optimised build of the benchmarks, then runs them
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)

PACKAGES=(cmake ninja-build g++ gcc pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libtcc-dev
          binutils-m68k-linux-gnu binutils-sh-elf
          libsdl2-dev libfreetype-dev fonts-dejavu-core
          xvfb xauth libgl1-mesa-dri libgl-dev libegl-dev sox libpng-dev libxtst-dev
          clang-format)

ensure_packages() {
    local missing=() p
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "[dev.sh] installing: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

jobs() { nproc 2>/dev/null || echo 2; }

configure_run() {
    cmake -S "$ROOT" -B "$ROOT/build/run" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLMO_SANITIZE=OFF >&2
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
    run)
        [ "${1:-}" = "--" ] && shift
        ensure_packages
        configure_run
        cmake --build "$ROOT/build/run" --target tolmo-native tolmo-aot-runtime >&2
        exec "$ROOT/build/run/bin/tolmo-native" "$@"
        ;;
    test)
        ensure_packages
        # The folders' stack, the source format and the names the architecture map gives first: an
        # include that points up, an unformatted file or a stale name fails before anything is built.
        "$ROOT/tools/check-layers"
        "$ROOT/tools/check-format"
        "$ROOT/tools/check-doc-names"
        cmake -S "$ROOT" -B "$ROOT/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLMO_SANITIZE=ON
        cmake --build "$ROOT/build/test" -j "$(jobs)"
        ctest --test-dir "$ROOT/build/test" --output-on-failure -j "$(jobs)" "$@"
        # Threaded units again under ThreadSanitizer, in a tree of their own test programs only.
        cmake -S "$ROOT" -B "$ROOT/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLMO_SANITIZE=OFF \
              -DTOLMO_TSAN=ON -DTOLMO_BUILD_BENCH=OFF
        cmake --build "$ROOT/build/tsan" -j "$(jobs)" --target tolmo-tsan-tests
        ctest --test-dir "$ROOT/build/tsan" --output-on-failure -j "$(jobs)" -L tsan "$@"
        ;;
    bench)
        ensure_packages
        configure_run
        cmake --build "$ROOT/build/run" >&2
        for b in "$ROOT"/build/run/bin/tolmo-bench-*; do
            [ -x "$b" ] || continue
            case "$b" in
                # OpenGL benchmarks draw on a virtual display of their own; the platform ones open
                # the shell's window.
                *-native3d|*-platform) xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$b" "$@" ;;
                *) "$b" "$@" ;;
            esac
        done
        ;;
    *)
        echo "usage: ./dev.sh run -- ARGS | ./dev.sh test | ./dev.sh bench [ARGS]" >&2
        exit 2
        ;;
esac
