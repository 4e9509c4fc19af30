#!/usr/bin/env bash
# The product end to end, without a display. A network namespace plays the phone: it has a name server and
# a web server, and the "Mac" namespace reaches it over a veth link named as a development link.
# The application, run in the Mac namespace, names the link, serves it on 127.0.0.1:7701, and
# requests through that port (HTTP and SOCKS5) reach the phone's server through the link. Forget
# is refused while the link is ready and accepted once it is gone; a restart keeps the port.
APP=$1 CLI=$2
source "$(dirname "$0")/common.sh"
for tool in ip dnsmasq curl; do command -v "$tool" >/dev/null || skip "needs $tool"; done

make_phone_world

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
