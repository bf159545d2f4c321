#!/bin/sh
# Time and peak memory of one design-preview export (one process run per image, as users run
# it): bench/export_bench.sh [build-dir] [runs]. Needs GNU time (/usr/bin/time).
set -eu
build=${1:-build/run}
runs=${2:-10}
exe="$build/Spendlark/spendlark-design-preview"
[ -x "$exe" ] || { echo "build spendlark-design-preview in $build first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
unset QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY

for view in "panel" "settings --preview-page overview" "privacy"; do
    i=0
    : >"$work/times"
    while [ "$i" -lt "$runs" ]; do
        # shellcheck disable=SC2086
        /usr/bin/time -a -o "$work/times" -f "%e %M" "$exe" --export-previews "$work/out" \
            --preview-view $view --preview-language zh --preview-appearance dark
        i=$((i + 1))
    done
    awk -v view="$view" '{ t += $1; if ($1 > tmax) tmax = $1; if ($2 > m) m = $2 }
        END { printf "%-34s mean %.3f s  worst %.3f s  peak RSS %.1f MB  (%d runs)\n",
              view, t / NR, tmax, m / 1024, NR }' "$work/times"
done
