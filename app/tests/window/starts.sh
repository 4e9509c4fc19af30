#!/usr/bin/env bash
# Many starts of the application with its window, under a window manager that resizes the new
# window to fit a small screen, with a busy loop per core beside it: the first engine pass
# changes the view while the window manager's resize lays it out. No start may crash. Each
# start waits until the window is managed and the engine answers, then resizes the window to its
# minimum and back (each time until the picture settles), and ends the application.
# Usage: starts.sh APP CLI GRAB [SCREENSHOTS]; STARTS sets the count (50).
APP=$1 CLI=$2 GRAB=$3 SHOTS=${4:-}
export SCREEN=1024x540  # smaller than the window and its frame: the window manager resizes it
source "$(dirname "$0")/x11.sh"
starts=${STARTS:-50}

start_display
# A known phone: the window opens on the set-up panel, and the first pass replaces it by the
# phone's card.
echo '{"phoneSeen":{"udid":"00008110-001A2B3C0E1F","name":"Anna'"'"'s iPhone"}}' >"$LANTERNQUILL_HOME/events.jsonl"
start_load

began=$SECONDS
for run in $(seq 1 "$starts"); do
  : >"$world/app.err"
  "$APP" 2>"$world/app.err" &
  app_pid=$!
  alive() { kill -0 "$app_pid" 2>/dev/null; }
  wait_until 120 main_window_managed || { alive || break; fail "start $run: the window was not managed"; }
  wait_until 120 "$CLI" status >/dev/null 2>&1 || { alive || break; fail "start $run: the engine did not answer"; }
  id=$(main_window_id)
  "$GRAB" --resize "$id" 460x440 "$world/small.png" || true
  "$GRAB" --resize "$id" 480x500 "$world/back.png" || true
  alive || break
  kill -TERM "$app_pid"
  set +e; wait "$app_pid"; status=$?; set -e
  app_pid=
  # Ended by the signal, or by itself on it; anything else is a crash.
  [ "$status" -eq 143 ] || [ "$status" -eq 0 ] || fail "start $run: ended with status $status"
  grep -q "AddressSanitizer\|runtime error" "$world/app.err" && fail "start $run: the sanitizers reported"
done
if [ -n "$app_pid" ]; then
  set +e; wait "$app_pid"; status=$?; set -e
  app_pid=
  fail "start $run crashed (status $status)"
fi
stop_load
if [ -n "$SHOTS" ]; then
  mkdir -p "$SHOTS"
  cp "$world/small.png" "$SHOTS/x11-known-phone-minimum.png"
fi
echo "PASS: $starts starts in $(( SECONDS - began )) s"
