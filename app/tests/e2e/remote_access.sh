#!/usr/bin/env bash
# Remote access end to end, without a display. A network namespace plays the Mac: two development
# links make two known phones, and the test relay listens on its loopback. With remote access
# on, the application provisions one tunnel, attaches one session per phone and shows the tunnel
# online with each phone's remote URL; when the relay is gone it backs off and shows the failure;
# when the relay has forgotten the tunnel it provisions a new one; switched off, it ends every
# session and shows "off".
APP=$1 CLI=$2 RELAY=$3
source "$(dirname "$0")/common.sh"
command -v ip >/dev/null || skip "needs ip"

id=$(printf '%04x' $(( ($$ + RANDOM) % 65536 )))
mac=lq${id}mac first=lq${id}a second=lq${id}b
octet=$(( RANDOM % 200 + 20 ))
ip netns add "$mac" 2>/dev/null || skip "ip netns does not work here"
cleanup_steps+=("ip netns del $mac")
ip -n "$mac" link set lo up
# Each phone's link is one end of a veth pair inside the namespace; only its address matters.
for pair in "$first:1" "$second:2"; do
  link=${pair%%:*} n=${pair##*:}
  ip -n "$mac" link add "$link" type veth peer name "${link}p"
  ip -n "$mac" addr add "10.204.$octet.$n/32" dev "$link"
  ip -n "$mac" link set "$link" up
  ip -n "$mac" link set "${link}p" up
done

# The relay answers one line on its standard output for each command line on its input.
mkfifo "$world/relay.in" "$world/relay.out"
ip netns exec "$mac" "$RELAY" "$world/relay-ca.pem" <"$world/relay.in" >"$world/relay.out" 2>"$world/relay.err" &
relay_pid=$!
cleanup_steps+=("kill $relay_pid")
exec 7>"$world/relay.in" 8<"$world/relay.out"
read -r -t 10 port <&8 || fail "the test relay did not start: $(cat "$world/relay.err")"
relay() {
  local reply
  echo "$*" >&7
  read -r -t 10 reply <&8 || fail "the test relay did not answer: $*"
  printf '%s\n' "$reply"
}
# Repeats a relay command until a python expression over its reply `r` holds (30 s at most).
relay_wait() {
  local expression=$1; shift
  for _ in $(seq 1 300); do
    if relay "$@" | python3 -c "import json,sys; r=json.load(sys.stdin); sys.exit(0 if ($expression) else 1)"; then
      return 0
    fi
    sleep 0.1
  done
  fail "the relay's $* never showed: $expression; last: $(relay "$@")"
}
attached='[s for s in r if s["attached"] and s["open"]]'

export LANTERNQUILL_DEV_LINK="$first,$second"
export LANTERNQUILL_RELAY="127.0.0.1:$port" LANTERNQUILL_RELAY_CA="$world/relay-ca.pem"
relay_name="127.0.0.1:$port"
start_app ip netns exec "$mac"
wait_for "sorted((p['udid'], p['status']) for p in r['status']['phones']) == [('dev-$first', 'ready'), ('dev-$second', 'ready')]" status
check "r['status']['tunnel'] == 'off' and not r['status']['tunnelOn']" status
[ "$(relay tunnels)" = "[]" ] || fail "a tunnel was created before remote access was on"

# On: one tunnel, one session per phone, each with that phone's route.
"$CLI" tunnel on >/dev/null
wait_seconds=30
relay_wait "len(r) == 1 and r[0]['certified']" tunnels
hostname=$(relay tunnels | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["hostname"])')
wait_for "r['status']['tunnel'] == {'online': {'hostname': '$hostname'}}" status
relay_wait "len($attached) == 2" sessions
routes=$(relay sessions | python3 -c "import json,sys; r=json.load(sys.stdin); print(' '.join(sorted(s['route'] for s in $attached)))")
check "sorted(__import__('re').fullmatch(r'https://lanternquill:[a-z2-7]{24}@([a-z2-7]{16})\.' + __import__('re').escape('$hostname'), p.get('tunnelURL', '')).group(1) for p in r['status']['phones']) == '$routes'.split()" status
check "len({p['tunnelURL'] for p in r['status']['phones']}) == 2" status
"$CLI" status | grep -q "online at $hostname" || fail "the status text does not show the tunnel online"

# The relay is gone: every session ends, the next attempts fail and are retried after pauses.
relay suspend >/dev/null
wait_for "'failed' in r['status']['tunnel'] and r['status']['tunnel']['failed'].startswith('cannot connect to $relay_name: ')" status
check "all('tunnelURL' not in p for p in r['status']['phones'])" status
# Between two attempts the status reads "connecting" for a moment: the text is looked for again.
shown=
for _ in $(seq 1 300); do
  if "$CLI" status | grep -q "failed: cannot connect to $relay_name"; then shown=1; break; fi
  sleep 0.1
done
[ -n "$shown" ] || fail "the status text does not show the failure"
relay resume >/dev/null
wait_for "r['status']['tunnel'] == {'online': {'hostname': '$hostname'}}" status
relay_wait "len($attached) == 2" sessions

# The relay forgets the tunnel and drops the sessions: the attach is refused with "bad_token",
# the tunnel folder goes, and one new tunnel is provisioned for both phones.
old_token=$(cat "$LANTERNQUILL_HOME/tunnel/token")
relay forget >/dev/null
relay suspend >/dev/null
relay resume >/dev/null
relay_wait "len(r) == 1 and r[0]['certified'] and r[0]['hostname'] != '$hostname'" tunnels
new_hostname=$(relay tunnels | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["hostname"])')
wait_for "r['status']['tunnel'] == {'online': {'hostname': '$new_hostname'}}" status
relay_wait "len($attached) == 2 and {s['hostname'] for s in $attached} == {'$new_hostname'}" sessions
check "all(p['tunnelURL'].endswith('.$new_hostname') for p in r['status']['phones'])" status
[ "$(cat "$LANTERNQUILL_HOME/tunnel/token")" != "$old_token" ] || fail "the refused token is still stored"
"$CLI" events | grep -qF "the tunnel was deleted on $relay_name; creating a new one" \
  || fail "the deleted tunnel was not shown"
[ "$(relay tunnels | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" -eq 1 ] \
  || fail "more than one new tunnel was provisioned"

# Off: every session ends and the tunnel shows "off".
"$CLI" tunnel off >/dev/null
wait_for "r['status']['tunnel'] == 'off' and not r['status']['tunnelOn']" status
check "all('tunnelURL' not in p for p in r['status']['phones'])" status
relay_wait "len($attached) == 0" sessions
echo "PASS"
