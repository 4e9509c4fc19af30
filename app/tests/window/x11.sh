# Shared by the window scenarios: an X server of their own (Xvfb) with a window manager
# (openbox), a tray host that can come and go (trayer), a data folder, and waiting for what the
# application shows. Sourced, not run. Skips (77) where the X tools are missing, as the window
# test of the end-to-end suite does.

set -euo pipefail
# With pipefail, "xwininfo … | grep -q" fails when grep has its line before the listing ends (the
# lister dies of SIGPIPE): the checks below let grep read to the end instead.

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in Xvfb openbox trayer xwininfo xprop; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done

world=$(mktemp -d /tmp/lq-x11.XXXXXX)
x_pid= wm_pid= tray_pid= app_pid=
load_pids=()
cleanup() {
  local status=$?
  for pid in "${load_pids[@]}" $app_pid $tray_pid $wm_pid $x_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ $status -ne 0 ] && [ -f "$world/app.err" ]; then
    echo "--- application's standard error (last lines)"; tail -40 "$world/app.err"
  fi
  rm -rf "$world"
  exit $status
}
trap cleanup EXIT

export LANTERNQUILL_HOME="$world/data"
export HOME="$world/home"
export XDG_RUNTIME_DIR="$world/runtime"
export LANTERNQUILL_RELAY=127.0.0.1:1  # never out to the internet
mkdir -p "$HOME" "$LANTERNQUILL_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM QT_QUICK_BACKEND DBUS_SESSION_BUS_ADDRESS

# Polls `$@` every tenth of a second until it succeeds, for at most $1 seconds.
wait_until() {
  local seconds=$1; shift
  for _ in $(seq 1 $(( seconds * 10 ))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# The X server on a display number it picks itself, and the window manager on it.
start_display() {
  Xvfb -displayfd 1 -nolisten tcp -screen 0 ${SCREEN:-1280x800}x24 >"$world/display" 2>"$world/x.err" &
  x_pid=$!
  wait_until 10 grep -q . "$world/display" || fail "Xvfb did not start: $(cat "$world/x.err")"
  export DISPLAY=":$(head -1 "$world/display")"
  openbox --sm-disable >"$world/wm.log" 2>&1 &
  wm_pid=$!
  wait_until 10 window_manager_running || fail "openbox did not start"
}

window_manager_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep 'window id' >/dev/null; }

# A tray host: a light panel along the top edge. It owns the tray selection once it is up.
start_tray() {
  trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    --transparent true --alpha 0 --tint 0xf2f2f2 >>"$world/tray.log" 2>&1 &
  tray_pid=$!
  wait_until 10 tray_host_running || fail "the tray host did not start"
}
stop_tray() {
  kill "$tray_pid"; wait "$tray_pid" 2>/dev/null || true; tray_pid=
  wait_until 10 tray_host_gone || fail "the tray host did not go"
}
tray_host_running() { xwininfo -root -tree 2>/dev/null | grep '"panel"' >/dev/null; }
tray_host_gone() { ! tray_host_running; }

# The application's windows as "xwininfo -tree" lists them, id and size: its main window and
# its tray icon are both titled "LanternQuill", of its class; the icon is the small one (22 by
# 22 in the tray host's slot). Qt's helper windows carry no class.
app_windows() {
  xwininfo -root -tree 2>/dev/null \
    | sed -n 's/^ *\(0x[0-9a-f]*\) "LanternQuill": ("[^"]*" "LanternQuill") *\([0-9]*\)x\([0-9]*\).*/\1 \2 \3/p'
}
main_window_id() { app_windows | awk '$2 >= 100 { print $1; exit }'; }
# Managed: the window manager put its frame around it.
main_window_managed() {
  local id; id=$(main_window_id)
  [ -n "$id" ] && xprop -id "$id" _NET_FRAME_EXTENTS 2>/dev/null | grep ' = ' >/dev/null
}
tray_icon_shown() { [ -n "$(app_windows | awk '$2 < 100 { print $1 }')" ]; }
tray_icon_gone() { ! tray_icon_shown; }

# A busy loop per core beside the application, until the scenario ends.
start_load() {
  for _ in $(seq "$(nproc)"); do
    ( while :; do :; done ) &
    load_pids+=($!)
  done
}
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  load_pids=()
}

# Where the scenarios keep their pictures: the screenshots folder of the build, when given.
screenshot() {
  [ -n "${SHOTS:-}" ] || return 0
  mkdir -p "$SHOTS"
  "$GRAB" "$@" || echo "note: no screenshot: $*" >&2
}
