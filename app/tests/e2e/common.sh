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

# A phone world: a "phone" network namespace behind a veth link from a "Mac" namespace, the
# link named as a development link. The phone has a name server that answers web.phone.test
# with $origin, and a web server on $origin:8080 that answers each request with the address it
# came from ("phone sees {address}"), "/hold" with "held" and then nothing for two minutes,
# "/bytes/{n}" with the n bytes that phone_bytes writes, and a PUT with the SHA-256 of its body
# ("phone got {hex}").
# Sets mac, phone, link, mac_addr, phone_addr and origin. Needs ip, dnsmasq and python3.
# The n bytes the phone's web server answers "/bytes/{n}" with.
phone_bytes() {
  python3 -c '
import random, sys
left = int(sys.argv[1]); source = random.Random(left)
while left > 0:
    chunk = source.randbytes(min(left, 65536)); sys.stdout.buffer.write(chunk); left -= len(chunk)
' "$1"
}
make_phone_world() {
  id=$(printf '%04x' $(( ($$ + RANDOM) % 65536 )))
  mac=lq${id}mac phone=lq${id}phone link=lq${id}usb
  octet=$(( RANDOM % 200 + 20 ))
  mac_addr=10.203.$octet.1 phone_addr=10.203.$octet.2 origin=198.51.100.20
  ip netns add "$mac" 2>/dev/null || skip "ip netns does not work here"
  cleanup_steps+=("ip netns del $mac" "ip netns del $phone")
  ip netns add "$phone"
  ip link add "$link" netns "$mac" type veth peer name eth0 netns "$phone"
  ip -n "$mac" link set lo up
  ip -n "$mac" addr add "$mac_addr/24" dev "$link"
  ip -n "$mac" link set "$link" up
  ip -n "$phone" link set lo up
  ip -n "$phone" addr add "$phone_addr/24" dev eth0
  ip -n "$phone" link set eth0 up
  ip -n "$phone" addr add "$origin/32" dev lo
  # The phone link is the Mac's only link here; the proxy asks the link's gateway for names.
  ip -n "$mac" route add default via "$phone_addr" dev "$link"

  ip netns exec "$phone" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-interfaces --listen-address="$phone_addr" --user=root --pid-file= \
    --address=/web.phone.test/$origin 2>"$world/dns.err" &
  cleanup_steps+=("kill $!")
  ip netns exec "$phone" python3 -c '
import hashlib, http.server, random, sys, time
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if "/bytes/" in self.path:
            left = int(self.path.rsplit("/", 1)[1])
            self.send_response(200)
            self.send_header("Content-Length", str(left))
            self.end_headers()
            source = random.Random(left)
            while left > 0:
                chunk = source.randbytes(min(left, 65536))
                self.wfile.write(chunk)
                left -= len(chunk)
            return
        if self.path.endswith("/hold"):
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b"held\n")
            self.wfile.flush()
            time.sleep(120)
            return
        body = ("phone sees " + self.client_address[0] + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_PUT(self):
        digest, left = hashlib.sha256(), int(self.headers["Content-Length"])
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        body = ("phone got " + digest.hexdigest() + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer((sys.argv[1], 8080), Handler).serve_forever()
' "$origin" &
  cleanup_steps+=("kill $!")
  for _ in $(seq 100); do
    ip netns exec "$phone" ss -Hlnt | grep -q "$origin:8080 " && ip netns exec "$phone" ss -Hlnu | grep -q "$phone_addr:53 " && break
    sleep 0.05
  done
}
