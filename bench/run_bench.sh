#!/usr/bin/env bash
# Every benchmark, each side by side with what a user would otherwise use or with the floor of
# the work, both sides alike (whole processes or both in process, same input, same output, same
# threads), in rounds whose order rotates; ratios are ours/peer (below 1: ours costs less), CPU
# time beside wall time. Nothing passes or fails on time.
#
# Comparisons with ffmpeg are on the cost of the work alone: Debian's ffmpeg spends 0.2 to 1 s
# of CPU loading its libraries before it reads a byte, most of its time on short inputs. Each
# side runs on a short and a long input of the same content; the long run less the short run is
# the work, and each side's start-up is printed beside it.
#   - the viewer's start to its list painted and first recording cued, warm and cold cache, and
#     its list load, against reading the same files' headers;
#   - the viewer's delete of checked recordings against `rm` of the same files;
#   - the container: our ASF writer against ffmpeg's ASF muxer on the same media objects
#     already packetised (-c copy from Matroska, less ffmpeg's read pass of it into -f null) in
#     files of 1, 10 and 60 minutes (an hour of recording a run, the same files and bytes on
#     both sides, on tmpfs), with the floor of the file's own 4 KiB writes, and our reader
#     against ffmpeg's;
#   - capture plus encoding at the recorder's quality sets against ffmpeg encoding the same
#     pictures from a file;
#   - playback decoding against ffmpeg decoding the same recording;
#   - the viewer's telemetry loading against ffmpeg and ffprobe extracting the same stream;
#   - the mobile export's conversion against ffmpeg doing the same conversion, and whole export
#     batches on the simulated board against ffmpeg converting the same recordings, interleaved,
#     with the waits the board's design fixes told apart from the conversion;
#   - the recording index rebuilt at power-up for 1,000, 10,000 and 30,000 recordings;
#   - Kavri on the simulated board: per-thread CPU and wakeups of a 60 s recording (at the
#     quality set it recorded), resident memory per mode and over 20 runs, and the stand-ins'
#     own memory.
#
#   bench/run_bench.sh [BUILD_DIR] [-- extra options of bench_container.py, e.g. --minutes 1,10]
# Builds what it needs in BUILD_DIR (default build-bench, Release). KAVRI_TIME_SCALE scales the
# board time of the per-thread recording (default 1: 60 s of real time).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build-bench"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then build="$1"; shift; fi
if [ "${1:-}" = "--" ]; then shift; fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" list_load_bench header_read_floor marvane_package delete_bench asf_bench telemetry_bench \
  capture_encode_bench playback_bench mobile_export_bench index_rebuild_bench standin_mem_bench \
  kavri kavri_sim >/dev/null
b="$build/bench"
section() { printf '\n==== %s ====\n' "$1"; }

section "viewer start and list load"
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$b/list_load_bench" 2>/dev/null
section "viewer delete"
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$b/delete_bench" 2>/dev/null
section "container"
python3 "$here/bench_container.py" --bench "$b/asf_bench" "$@"
section "capture and encoding"
"$b/capture_encode_bench"
section "playback decoding"
"$b/playback_bench"
section "telemetry loading"
"$b/telemetry_bench"
section "mobile export"
"$b/mobile_export_bench"
python3 "$here/board_bench.py" --sim "$build/recorder/sim/kavri_sim" --kavri "$build/recorder/control/kavri" \
  export
section "index rebuild at power-up"
"$b/index_rebuild_bench"
section "Kavri on the simulated board"
python3 "$here/board_bench.py" --sim "$build/recorder/sim/kavri_sim" --kavri "$build/recorder/control/kavri" \
  --scale "${KAVRI_TIME_SCALE:-1}" threads --seconds 60
python3 "$here/board_bench.py" --sim "$build/recorder/sim/kavri_sim" --kavri "$build/recorder/control/kavri" \
  --scale 4 memory --runs 20
"$b/standin_mem_bench"
