#!/usr/bin/env bash
# Container benchmark: our ASF writer and reader against ffmpeg on the same streams; the
# capture-and-encode thread against ffmpeg encoding the same pictures; playback decoding against
# ffmpeg decoding the same recording; then the viewer's telemetry loading against ffprobe on a
# 5-minute recording.
#   bench/run_bench.sh [BUILD_DIR] [-- extra options of bench_container.py, e.g. --seconds 120]
# Builds asf_bench in BUILD_DIR (default build-bench, Release) when needed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build-bench"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then build="$1"; shift; fi
if [ "${1:-}" = "--" ]; then shift; fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# The viewer's first list load of 10,000 recordings against a plain header-read loop.
ninja -C "$build" list_load_bench >/dev/null
"$build/bench/list_load_bench"
ninja -C "$build" asf_bench telemetry_bench capture_encode_bench playback_bench >/dev/null
python3 "$here/bench_container.py" \
  --bench "$build/bench/asf_bench" "$@"
# Capture plus encoding against ffmpeg encoding the same pictures (1800 a run, interleaved pairs).
"$build/bench/capture_encode_bench"
# Playback decoding against `ffmpeg -f null` on a 60 s recording (interleaved pairs), and the
# CPU share of a paced playback.
"$build/bench/playback_bench"
exec "$build/bench/telemetry_bench"
