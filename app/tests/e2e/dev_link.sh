#!/usr/bin/env bash
# The product end to end, without a display. A network namespace plays the phone: it has a name server and
# a web server, and the "Mac" namespace reaches it over a veth link named as a development link.
# The application, run in the Mac namespace, names the link, serves it on 127.0.0.1:7701, and
# requests through that port (HTTP and SOCKS5) reach the phone's server through the link. Forget
# is refused while the link is ready and accepted once it is gone; a restart keeps the port.
APP=$1 CLI=$2
source "$(dirname "$0")/common.sh"
for tool in ip dnsmasq curl; do command -v "$tool" >/dev/null || skip "needs $tool"; done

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
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("phone sees " + self.client_address[0] + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer((sys.argv[1], 8080), Handler).serve_forever()
' "$origin" &
cleanup_steps+=("kill $!")
for _ in $(seq 100); do
  ip netns exec "$phone" ss -Hlnt | grep -q "$origin:8080 " && ip netns exec "$phone" ss -Hlnu | grep -q "$phone_addr:53 " && break
  sleep 0.05
done

export LANTERNQUILL_DEV_LINK=$link
name="Dev link ($link)"
start_app ip netns exec "$mac"

# The first monitor pass names the link and the listener comes up on 7701.
wait_for "[(p['name'], p['status'], p['port']) for p in r['status']['phones']] == [('$name', 'ready', 7701)]" status
check "r['status']['phones'][0]['interface'] == '$link' and r['status']['phones'][0]['ipv4'] == '$mac_addr'" status
via_proxy() { ip netns exec "$mac" curl -sS --max-time 20 "$@" 2>&1; }
for _ in $(seq 50); do via_proxy -x http://127.0.0.1:7701 http://$origin:8080/ >/dev/null && break; sleep 0.1; done
[ "$(via_proxy -x http://127.0.0.1:7701 http://web.phone.test:8080/)" = "phone sees $mac_addr" ] \
  || fail "HTTP through 7701 did not reach the phone's server: $(via_proxy -x http://127.0.0.1:7701 http://web.phone.test:8080/)"
[ "$(via_proxy --socks5-hostname 127.0.0.1:7701 http://web.phone.test:8080/)" = "phone sees $mac_addr" ] \
  || fail "SOCKS5 through 7701 did not reach the phone's server"

check "r == {'error': 'unplug $name or turn off its Personal Hotspot first, then forget it'}" forget "dev-$link"

# A restart replays the decisions: same phone, same port, no second naming.
stop_app
start_app ip netns exec "$mac"
wait_for "[(p['udid'], p['status'], p['port']) for p in r['status']['phones']] == [('dev-$link', 'ready', 7701)]" status
[ "$(grep -c phoneSeen "$LANTERNQUILL_HOME/events.jsonl")" -eq 1 ] || fail "the phone was named again after the restart"
for _ in $(seq 50); do via_proxy -x http://127.0.0.1:7701 http://$origin:8080/ >/dev/null && break; sleep 0.1; done
[ "$(via_proxy -x http://127.0.0.1:7701 http://web.phone.test:8080/)" = "phone sees $mac_addr" ] \
  || fail "HTTP through 7701 failed after the restart"

# The link goes away: the phone is unplugged and can be forgotten.
ip -n "$mac" link del "$link"
wait_for "r['status']['phones'][0]['status'] == 'unplugged'" status
check "r['status']['phones'] == [] and r['status']['detected'] == []" forget "dev-$link"
grep -q "{\"phoneForgotten\":{\"udid\":\"dev-$link\"}}" "$LANTERNQUILL_HOME/events.jsonl" || fail "the forget was not logged"
echo "PASS"
