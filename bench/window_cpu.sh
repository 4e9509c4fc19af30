#!/usr/bin/env bash
# What an open window costs: the application's CPU time over a stretch of seconds, on an X
# server of its own (Xvfb: no GPU) with a window manager, once with a turning spinner ("Waiting
# for an iPhone") and once with nothing moving (a known phone, unplugged), and once with the
# window closed (--background). Prints one line per case: seconds of CPU per second, as a share
# of one core. Usage: bench/window_cpu.sh [PRESET] [SECONDS]; PRESET defaults to release. The
# known phone's proxy port (7701) is bound meanwhile: beside the test suite, take its lock
# (flock /tmp/lq-suite.lock bench/window_cpu.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
seconds=${2:-10}
app="build/$preset/LanternQuill.app/Contents/MacOS/LanternQuill"
cli="build/$preset/LanternQuill.app/Contents/Helpers/lanternquill"
[ -x "$app" ] || { echo "no $app: build it with scripts/build $preset" >&2; exit 1; }
for tool in Xvfb openbox xwininfo xprop; do command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }; done

world=$(mktemp -d /tmp/lq-window-cpu.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$world"
}
trap cleanup EXIT
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
export HOME="$world/home" XDG_RUNTIME_DIR="$world/runtime" LANTERNQUILL_RELAY=127.0.0.1:1
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"

Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24 >"$world/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$world/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$world/display")"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

# CPU time (user and system) of a process so far, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
window_up() {
  xwininfo -root -tree 2>/dev/null | grep -q '"LanternQuill": ("[^"]*" "LanternQuill") *[0-9][0-9][0-9]x'
}

measure() {
  local name=$1 events=$2; shift 2
  export LANTERNQUILL_HOME="$world/$name"
  mkdir -p "$LANTERNQUILL_HOME"
  printf '%s' "$events" >"$LANTERNQUILL_HOME/events.jsonl"
  "$app" "$@" 2>/dev/null &
  local pid=$!
  for _ in $(seq 300); do "$cli" status >/dev/null 2>&1 && break; sleep 0.1; done
  if [ "$*" != "--background" ]; then
    for _ in $(seq 300); do window_up && break; sleep 0.1; done
  fi
  sleep 2  # past the start's own work
  local before; before=$(ticks "$pid")
  sleep "$seconds"
  local after; after=$(ticks "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  local hz; hz=$(getconf CLK_TCK)
  awk -v t=$(( after - before )) -v hz="$hz" -v s="$seconds" -v n="$name" \
    'BEGIN { printf "%-22s %6.2f s of CPU in %d s: %5.1f%% of a core\n", n, t / hz, s, 100 * t / hz / s }'
}

known='{"phoneSeen":{"udid":"00008110-001A2B3C0E1F","name":"Anna"}}
'
measure "spinner" ""
measure "nothing-moving" "$known"
measure "window-closed" "" --background
