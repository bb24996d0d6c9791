#!/usr/bin/env bash
# Captures the fixture cartridge's direct presents frame by frame through the audit capture path and
# prints one line per picture: "<mode> <frame> <sha256>". Two builds compare by diffing their lines.
#
#   present_capture_digests.sh PROGRAM ROM OUT_DIR [FIRST LAST]
#
# PROGRAM is a tolmo-native-fixture; every frame from 0 to LAST is presented (as the product does)
# and FIRST..LAST are read back (defaults 60..100: pure-2D frames before the race's first 3D frame 73,
# then a run of consecutive scene frames for the temporal passes). Needs an X display (xvfb-run).
# Modes: the product's native-gpu settings at 16:9 and at 4:3 (frames before 73 are pure 2D), and
# 16:9 without the 2D filter. The retail renderer cannot be audited from the command line; the
# scene GL test PresentPasses.* covers it.
set -euo pipefail
program=$1
rom=$2
out=$3
first=${4:-60}
last=${5:-100}
mkdir -p "$out"
export TOLMO_HEADLESS_CAPTURE=1
: "${TOLMO_AOT_CACHE:?set TOLMO_AOT_CACHE to a private cache folder}"

product=(--instruction-cap 8000000 --renderer native-gpu --native3d-backend opengl --draw-distance balanced
    --native3d-resolution 1080p --native3d-aa smaa --native3d-player-subpixel-detail on --enhanced-lighting on
    --environment-reflections off --dynamic-shadows on --ao-preset performance --smooth-geometry conservative
    --curved-surfaces off --adaptive-tessellation off --subdivision-surface off --surface-microdetail conservative
    --temporal-stability conservative)

frames=$(seq -s, "$first" "$last")
capture() {
    local mode=$1
    shift
    local dir="$out/$mode"
    rm -rf "$dir"
    mkdir -p "$dir"
    printf '0\n%.0s' $(seq 0 "$last") |
        "$program" boot-stream --rom "$rom" "${product[@]}" "$@" --direct-present-audit "$dir/audit.json" \
            --direct-present-capture-dir "$dir/caps" --direct-present-capture-frames "$frames" >/dev/null
    for f in $(seq "$first" "$last"); do
        local file
        file=$(printf '%s/caps/frame_%04d.ppm' "$dir" "$f")
        echo "$mode $f $(sha256sum "$file" | cut -d' ' -f1)"
    done
    rm -rf "$dir/caps"
}

modes=${MODES:-native-16x9 native-4x3 native-16x9-nofilter}
for mode in $modes; do
    case $mode in
    native-16x9) capture native-16x9 --native3d-aspect 16:9 --qz2d-filter on ;;
    native-4x3) capture native-4x3 --native3d-aspect 4:3 --qz2d-filter on ;;
    native-16x9-nofilter) capture native-16x9-nofilter --native3d-aspect 16:9 --qz2d-filter off ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
    esac
done
