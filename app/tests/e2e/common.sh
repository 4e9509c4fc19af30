# Shared by the end-to-end scenarios: a temporary world, the two binaries, and waiting for the
# application to answer. Sourced, not run. Expects APP and CLI to name the built executables.

set -euo pipefail

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root (namespaces and mounts)"
command -v python3 >/dev/null || skip "needs python3"

world=$(mktemp -d /tmp/lq-e2e.XXXXXX)
app_pid=
cleanup_steps=()
cleanup() {
  local status=$?
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  for step in "${cleanup_steps[@]}"; do eval "$step" || true; done
  if [ $status -ne 0 ] && [ -f "$world/app.err" ]; then
    echo "--- application's standard error"; cat "$world/app.err"
  fi
  rm -rf "$world"
  exit $status
}
trap cleanup EXIT

# No display: the application runs without its window and tray.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
export LANTERNQUILL_HOME="$world/data"
export HOME="$world/home"
mkdir -p "$HOME"

# Starts the application in the background with the given command prefix (e.g. a namespace
# wrapper) and waits until its control socket answers.
start_app() {
  "$@" "$APP" --background 2>>"$world/app.err" &
  app_pid=$!
  for _ in $(seq 1 100); do
    if "$CLI" status >/dev/null 2>&1; then return 0; fi
    kill -0 "$app_pid" 2>/dev/null || fail "the application ended early"
    sleep 0.1
  done
  fail "the application did not answer"
}

stop_app() {
  kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=
}

# Repeats a companion command until its output satisfies a python expression over `r` (the
# parsed JSON reply), for at most $wait_seconds (ten unless set) seconds.
wait_for() {
  local expression=$1; shift
  for _ in $(seq 1 $(( ${wait_seconds:-10} * 10 ))); do
    if "$CLI" --json "$@" 2>/dev/null | python3 -c "import json,sys; r=json.load(sys.stdin); sys.exit(0 if ($expression) else 1)"; then
      return 0
    fi
    sleep 0.1
  done
  echo "last reply: $("$CLI" --json "$@" 2>&1)" >&2
  fail "timed out waiting for: $expression"
}

# Checks one python expression over the JSON reply of a companion command.
check() {
  local expression=$1; shift
  local reply
  reply=$("$CLI" --json "$@") || true
  printf '%s' "$reply" | python3 -c "import json,sys; r=json.load(sys.stdin); sys.exit(0 if ($expression) else 1)" \
    || fail "expected $expression; got $reply"
}
