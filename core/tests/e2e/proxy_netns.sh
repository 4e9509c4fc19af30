#!/usr/bin/env bash
# End to end: a proxy listener bound to the link of a "phone" network namespace. The "Mac"
# namespace has a second link ("Wi-Fi") that carries its default route, with its own name server
# and a web server at the same address as the phone's. Requests through the proxy must be
# resolved and connected through the phone's link only; with that link down they fail with the
# no-link texts.
#
# Usage: proxy_netns.sh LISTENER-BINARY. Exits 77 (skipped) without root or network namespaces.
set -uo pipefail

listener_binary=$1
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root"
for tool in ip dnsmasq curl python3; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

id=$(printf '%04x%02x' $(( $$ % 65536 )) $(( RANDOM % 256 )))
mac=lq${id}m phone=lq${id}p wifi=lq${id}w
octet=$(( RANDOM % 200 + 20 ))
work=$(mktemp -d)
pids=()

cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  for ns in "$mac" "$phone" "$wifi"; do
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "/etc/netns/$mac" "$work"
}
trap cleanup EXIT

ip netns add "$mac" 2>/dev/null || skip "ip netns does not work here"
ip netns add "$phone" && ip netns add "$wifi" || fail "cannot make namespaces"

# Background servers are started with "ip netns exec" itself (not through a function), so that
# the recorded process is the server and cleaning up ends it.
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Links: mac:lq${id}a <-> phone:lq${id}b (the phone), mac:lq${id}c <-> wifi:lq${id}d (Wi-Fi).
phone_link=lq${id}a wifi_link=lq${id}c
mac_phone=10.201.$octet.1 phone_addr=10.201.$octet.2
mac_wifi=10.202.$octet.1 wifi_addr=10.202.$octet.2
origin=198.51.100.10
set -e
ip link add "$phone_link" netns "$mac" type veth peer name "lq${id}b" netns "$phone"
ip link add "$wifi_link" netns "$mac" type veth peer name "lq${id}d" netns "$wifi"
ip -n "$mac" link set lo up
ip -n "$mac" addr add "$mac_phone/24" dev "$phone_link"
ip -n "$mac" link set "$phone_link" up
ip -n "$mac" addr add "$mac_wifi/24" dev "$wifi_link"
ip -n "$mac" link set "$wifi_link" up
# The Mac's own traffic goes to Wi-Fi; the phone's default route only stands behind it.
ip -n "$mac" route add default via "$wifi_addr" dev "$wifi_link" metric 100
ip -n "$mac" route add default via "$phone_addr" dev "$phone_link" metric 1000
for side in phone wifi; do
  ns=${!side}
  link=lq${id}$([ "$side" = phone ] && echo b || echo d)
  addr_var=${side}_addr
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "${!addr_var}/24" dev "$link"
  ip -n "$ns" link set "$link" up
  ip -n "$ns" addr add "$origin/32" dev lo
done
mkdir -p "/etc/netns/$mac"
echo "nameserver $wifi_addr" >"/etc/netns/$mac/resolv.conf"
set +e

start_dns() {  # namespace, listen address, log, names it knows...
  local ns=$1 listen=$2 log=$3
  shift 3
  local records=()
  for name in "$@"; do
    records+=("--address=/$name/$origin")
  done
  ip netns exec "$ns" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    --listen-address="$listen" --port=53 --user=root --pid-file= --log-queries --log-facility="$log" \
    "${records[@]}" &
  pids+=($!)
}
start_web() {  # namespace, name it answers with
  ip netns exec "$1" python3 -c '
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (sys.argv[1] + " " + self.client_address[0] + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer((sys.argv[2], 8080), Handler).serve_forever()
' "$2" "$origin" &
  pids+=($!)
}
wait_for_port() {  # namespace, address, port, protocol flag for ss
  for _ in $(seq 100); do
    in_ns "$1" ss -Hln"$4" | grep -q "$2:$3 " && return 0
    sleep 0.05
  done
  fail "nothing listens on $2:$3 in $1"
}

start_dns "$phone" "$phone_addr" "$work/phone-dns.log" web.test only-phone.test
start_dns "$wifi" "$wifi_addr" "$work/wifi-dns.log" web.test
start_web "$phone" phone
start_web "$wifi" wifi
wait_for_port "$phone" "$phone_addr" 53 u
wait_for_port "$wifi" "$wifi_addr" 53 u
wait_for_port "$phone" "$origin" 8080 t
wait_for_port "$wifi" "$origin" 8080 t

mkfifo "$work/reports"
ip netns exec "$mac" "$listener_binary" "$phone_link" 7701 >"$work/reports" 2>"$work/listener.err" &
pids+=($!)
exec 3<"$work/reports"
read -r -t 20 report <&3 || fail "the listener reported nothing: $(cat "$work/listener.err")"
[ "$report" = bound ] || fail "the listener did not bind: $report"

checks=0
expect() {  # description, expected, actual
  checks=$((checks + 1))
  if [ "$2" != "$3" ]; then
    echo "expected: $2"
    echo "actual:   $3"
    fail "$1"
  fi
  echo "ok: $1"
}
contains() {  # description, needle, haystack
  checks=$((checks + 1))
  case "$3" in
    *"$2"*) echo "ok: $1" ;;
    *) echo "output: $3"; fail "$1" ;;
  esac
}
curl_in_mac() { in_ns "$mac" curl -sS --max-time 20 "$@" 2>&1; }

expect "the Mac's own traffic goes to Wi-Fi" "wifi $mac_wifi" "$(curl_in_mac http://web.test:8080/)"
expect "HTTP proxy: resolved and connected through the phone" "phone $mac_phone" \
  "$(curl_in_mac -x http://127.0.0.1:7701 http://web.test:8080/)"
expect "HTTP CONNECT tunnel through the phone" "phone $mac_phone" \
  "$(curl_in_mac -p -x http://127.0.0.1:7701 http://web.test:8080/)"
expect "SOCKS5 with the name resolved by the proxy" "phone $mac_phone" \
  "$(curl_in_mac --socks5-hostname 127.0.0.1:7701 http://only-phone.test:8080/)"
expect "a literal address is dialled through the phone" "phone $mac_phone" \
  "$(curl_in_mac --socks5-hostname 127.0.0.1:7701 http://$origin:8080/)"
contains "the phone's name server was asked from the phone link" "query[A] only-phone.test from $mac_phone" \
  "$(cat "$work/phone-dns.log")"
checks=$((checks + 1))
if grep -q "only-phone.test" "$work/wifi-dns.log"; then
  fail "the Wi-Fi name server was asked for a name the proxy resolved"
fi
echo "ok: the Wi-Fi name server never saw the proxy's lookups"

ip -n "$mac" link set "$phone_link" down
contains "with the link down, HTTP gets the no-link text" \
  "lanternquill: Test phone has no Personal Hotspot link: Turn the link on." \
  "$(curl_in_mac -x http://127.0.0.1:7701 http://web.test:8080/)"
contains "with the link down, SOCKS5 gets reply 3 (network unreachable)" "(3)" \
  "$(curl_in_mac --socks5-hostname 127.0.0.1:7701 http://web.test:8080/)"

echo "$checks passed, 0 failed"
