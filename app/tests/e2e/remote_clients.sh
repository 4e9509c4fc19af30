#!/usr/bin/env bash
# Remote clients end to end, without a display. The application runs in the "Mac" namespace of a
# phone world (common.sh) with the test relay beside it; with remote access on, a remote client
# reaches the phone's web server through the relay's front door, with the address and password
# that the companion shows: as an HTTPS proxy (absolute URI and CONNECT) and as SOCKS5 inside
# TLS, seen by the server from the Mac's address on the phone's link. An upload and a download
# through a throttled phone link arrive whole. A wrong password and a name no route serves are refused; switching remote access off ends a remote client's
# connection that is still open.
APP=$1 CLI=$2 RELAY=$3
source "$(dirname "$0")/common.sh"
# scripts/setup-deps installs every one of these: a missing tool is a fault, not a reason to skip.
for tool in ip dnsmasq curl socat; do command -v "$tool" >/dev/null || fail "needs $tool"; done

make_phone_world

# The relay and its front door, on the Mac's loopback as a relay on the internet would be on its
# normal route. It serves until its standard input ends, which this script holds open.
ca=$world/relay-ca.pem
mkfifo "$world/relay.in" "$world/relay.out"
ip netns exec "$mac" "$RELAY" --front-door "$ca" <"$world/relay.in" >"$world/relay.out" 2>"$world/relay.err" &
cleanup_steps+=("kill $!")
exec 7>"$world/relay.in" 8<"$world/relay.out"
read -r -t 10 relay_port <&8 && read -r -t 10 door_port <&8 \
  || fail "the test relay did not start: $(cat "$world/relay.err")"

export LANTERNQUILL_DEV_LINK=$link LANTERNQUILL_RELAY=localhost:$relay_port LANTERNQUILL_RELAY_CA=$ca
start_app ip netns exec "$mac"
wait_for "[p['status'] for p in r['status']['phones']] == ['ready']" status
"$CLI" tunnel on >/dev/null || fail "tunnel on was refused"
# Provisioning and the attach take a few round trips: thirty seconds at most.
wait_seconds=30 wait_for "isinstance(r['status']['tunnel'], dict) and 'online' in r['status']['tunnel']" status

# The remote address and password, as the companion shows them.
read -r password remote_host < <("$CLI" --json status | python3 -c '
import json, sys, urllib.parse
url = urllib.parse.urlsplit(json.load(sys.stdin)["status"]["phones"][0]["tunnelURL"])
assert url.scheme == "https" and url.username == "lanternquill", url
print(url.password, url.hostname)')
[ ${#password} -eq 24 ] || fail "no 24-character password in the remote address"
"$CLI" status | grep -qF "https://lanternquill:$password@$remote_host" || fail "the companion's status does not show the remote address"

remote() { ip netns exec "$mac" curl -sS --max-time 20 --proxy-cacert "$ca" --resolve "$remote_host:$door_port:127.0.0.1" "$@" 2>&1; }
proxy="https://lanternquill:$password@$remote_host:$door_port"
expected="phone sees $mac_addr"
[ "$(remote --proxy "$proxy" http://web.phone.test:8080/)" = "$expected" ] \
  || fail "an HTTPS-proxy request did not reach the phone's server: $(remote --proxy "$proxy" http://web.phone.test:8080/)"
[ "$(remote --proxy "$proxy" --proxytunnel http://web.phone.test:8080/)" = "$expected" ] \
  || fail "a CONNECT through the HTTPS proxy did not reach the phone's server"

# SOCKS5 inside TLS: a local wrapper that verifies the relay's certificate for the remote name.
wrapper_port=7800
ip netns exec "$mac" socat TCP-LISTEN:$wrapper_port,bind=127.0.0.1,reuseaddr,fork \
  "OPENSSL:127.0.0.1:$door_port,cafile=$ca,verify=1,commonname=$remote_host,snihost=$remote_host" 2>"$world/socat.err" &
cleanup_steps+=("kill $!")
for _ in $(seq 100); do ip netns exec "$mac" ss -Hlnt | grep -q "127.0.0.1:$wrapper_port " && break; sleep 0.05; done
socks() { ip netns exec "$mac" curl -sS --max-time 20 --proxy "socks5h://lanternquill:$1@127.0.0.1:$wrapper_port" "${@:2}" 2>&1; }
[ "$(socks "$password" http://web.phone.test:8080/)" = "$expected" ] \
  || fail "SOCKS5 inside TLS did not reach the phone's server: $(socks "$password" http://web.phone.test:8080/)"

# An upload and a download faster than the phone's link carries (20 Mbit/s each way) arrive
# whole: the relay is slowed down instead of the connection being reset, and another connection
# of the same phone is answered meanwhile.
throttle() { ip netns exec "$1" tc qdisc add dev "$2" root tbf rate 20mbit burst 32kbit latency 400ms 2>>"$world/tc.err"; }
if ! command -v tc >/dev/null; then
  echo "SKIP the throttled transfers: needs tc"
elif ! throttle "$mac" "$link" || ! throttle "$phone" eth0; then
  echo "SKIP the throttled transfers: the link cannot be throttled here: $(cat "$world/tc.err")"
else
  size=$((50 * 1024 * 1024))
  head -c "$size" /dev/urandom >"$world/upload.bin"
  sum=$(sha256sum "$world/upload.bin" | cut -d' ' -f1)
  remote --max-time 300 --proxy "$proxy" --proxytunnel -T "$world/upload.bin" http://web.phone.test:8080/upload \
    >"$world/upload.out" &
  upload=$!
  down_sum=$(phone_bytes "$size" | sha256sum | cut -d' ' -f1)
  remote --max-time 300 --proxy "$proxy" --proxytunnel -o "$world/download.bin" "http://web.phone.test:8080/bytes/$size" &
  download=$!
  # Answered while both transfers fill the link (each of these has its own 20 s limit).
  for _ in 1 2 3; do
    [ "$(remote --proxy "$proxy" http://web.phone.test:8080/)" = "$expected" ] \
      || fail "another connection of the phone was not answered during the transfers"
  done
  kill -0 "$upload" 2>/dev/null || echo "note: the upload ended before the other connection's answers"
  wait "$upload" || fail "the throttled upload failed: $(cat "$world/upload.out")"
  [ "$(cat "$world/upload.out")" = "phone got $sum" ] || fail "the throttled upload did not arrive whole: $(cat "$world/upload.out")"
  wait "$download" || fail "the throttled download failed"
  [ "$(sha256sum "$world/download.bin" | cut -d' ' -f1)" = "$down_sum" ] || fail "the throttled download did not arrive whole"
  rm -f "$world/upload.bin" "$world/download.bin"
  ip netns exec "$mac" tc qdisc del dev "$link" root
  ip netns exec "$phone" tc qdisc del dev eth0 root
fi

# What is refused: a wrong password (HTTP and SOCKS5), a name that no route serves.
code=$(remote --proxy "https://lanternquill:wrong@$remote_host:$door_port" -o /dev/null -w '%{http_code}' http://web.phone.test:8080/)
[ "$code" = "407" ] || fail "a wrong password got $code instead of 407"
socks wrong http://web.phone.test:8080/ >/dev/null && fail "SOCKS5 with a wrong password was served"
other=ffffffffffffffff.${remote_host#*.}
ip netns exec "$mac" curl -sS --max-time 20 --proxy-cacert "$ca" --resolve "$other:$door_port:127.0.0.1" \
  --proxy "https://lanternquill:$password@$other:$door_port" http://web.phone.test:8080/ >/dev/null 2>&1 \
  && fail "a name that no route serves was relayed"

# Switching remote access off ends a remote client's connection that is still open.
ip netns exec "$mac" curl -sS -N --max-time 100 --proxy-cacert "$ca" --resolve "$remote_host:$door_port:127.0.0.1" \
  --proxy "$proxy" --proxytunnel http://web.phone.test:8080/hold >"$world/held.out" 2>"$world/held.err" &
held=$!
for _ in $(seq 100); do grep -q held "$world/held.out" && break; sleep 0.1; done
grep -q held "$world/held.out" || fail "the held request did not start: $(cat "$world/held.err")"
"$CLI" tunnel off >/dev/null || fail "tunnel off was refused"
for _ in $(seq 150); do kill -0 "$held" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$held" 2>/dev/null; then
  kill "$held"
  fail "the remote client's connection outlived the tunnel"
fi
wait "$held" && fail "the held request ended as if complete"
[ "$(remote --proxy "$proxy" http://web.phone.test:8080/ >/dev/null; echo $?)" != 0 ] \
  || fail "the phone was still reachable from outside with remote access off"
echo "PASS"
