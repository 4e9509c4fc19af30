#!/usr/bin/env bash
# The tray host starts after the application, as it may when the application opens at login:
# the icon docks as soon as the host is up, goes with it, and comes back with the next one.
# Usage: late_tray.sh APP CLI GRAB [SCREENSHOTS]
APP=$1 CLI=$2 GRAB=$3 SHOTS=${4:-}
source "$(dirname "$0")/x11.sh"

start_display
"$APP" 2>"$world/app.err" &
app_pid=$!
wait_until 120 main_window_managed || fail "the window was not managed"
wait_until 120 "$CLI" status >/dev/null 2>&1 || fail "the engine did not answer"
tray_icon_shown && fail "an icon window without a tray host"

start_tray
wait_until 30 tray_icon_shown || fail "the icon did not dock in a tray host that started later"
screenshot "$SHOTS/x11-late-tray.png"

stop_tray
wait_until 30 tray_icon_gone || fail "the icon stayed after its tray host went"

start_tray
wait_until 30 tray_icon_shown || fail "the icon did not come back with the next tray host"

kill -0 "$app_pid" 2>/dev/null || fail "the application ended"
kill -TERM "$app_pid"
set +e; wait "$app_pid"; status=$?; set -e
app_pid=
[ "$status" -eq 143 ] || [ "$status" -eq 0 ] || fail "ended with status $status"
grep -q "AddressSanitizer\|runtime error" "$world/app.err" && fail "the sanitizers reported"
echo "PASS"
