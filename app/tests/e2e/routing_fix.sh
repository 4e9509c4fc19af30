#!/usr/bin/env bash
# A phone service above Wi-Fi with its link held down by "Disable unless needed": the status shows
# both warnings, and the companion's routing repair moves the phone service down, clears the flag
# and the warnings go. The phone is a fixture device tree bind-mounted over /sys in a private
# mount namespace; the network configuration is a fixture preferences store.
APP=$1 CLI=$2
source "$(dirname "$0")/common.sh"
command -v unshare >/dev/null || skip "needs unshare"
unshare -m true 2>/dev/null || skip "cannot make a mount namespace"

# The device tree: one phone on USB port 1-1 whose network function has an interface that has no
# address on this machine, so its link is down.
sys="$world/sys"
dev="$sys/devices/pci0000:00/0000:00:14.0/usb1/1-1"
mkdir -p "$dev/1-1:1.2/net/lqtest0" "$sys/class/net" "$sys/bus/usb/devices"
echo 05ac > "$dev/idVendor"
echo iPhone > "$dev/product"
echo 00008030001A2B3C4D5E6F7A > "$dev/serial"
echo ff > "$dev/1-1:1.2/bInterfaceClass"
echo fd > "$dev/1-1:1.2/bInterfaceSubClass"
echo 42 > "$dev/1-1:1.2/net/lqtest0/ifindex"
ln -s ../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.2/net/lqtest0 "$sys/class/net/lqtest0"
ln -s ../../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.2 "$sys/bus/usb/devices/1-1:1.2"
ln -s ../../../devices/pci0000:00/0000:00:14.0/usb1/1-1 "$sys/bus/usb/devices/1-1"

export LANTERNQUILL_PREFERENCES_STORE="$world/preferences.plist"
python3 - "$LANTERNQUILL_PREFERENCES_STORE" <<'PY'
import plistlib, sys
def service(name, bsd, display, held=None):
    interface = {"DeviceName": bsd, "UserDefinedName": display, "Hardware": "Ethernet"}
    if held is not None:
        interface["DisableUntilNeeded"] = held
    return {"UserDefinedName": name, "Interface": interface, "IPv4": {"ConfigMethod": "DHCP"}}
store = {
    "CurrentSet": "/Sets/S",
    "Model": "kept as it is",
    "NetworkServices": {"P": service("iPhone USB", "lqtest0", "iPhone USB", 1),
                        "W": service("Wi-Fi", "en0", "Wi-Fi")},
    "Sets": {"S": {"Network": {"Service": {"P": {"__LINK__": "/NetworkServices/P"},
                                           "W": {"__LINK__": "/NetworkServices/W"}},
                               "Global": {"IPv4": {"ServiceOrder": ["P", "W"]}}}}},
}
with open(sys.argv[1], "wb") as f:
    plistlib.dump(store, f)
PY

start_app unshare -m --propagation private sh -c "mount --bind '$sys' /sys && exec \"\$0\" \"\$@\""

wait_for "len(r['status']['phones']) == 1 and r['status']['phones'][0]['status'] == 'connecting'" status
check "r['status']['phones'][0]['name'] == 'iPhone 6F7A'" status
wait_for "[list(w)[0] for w in r['status']['warnings']] == ['phoneAboveNetwork', 'phoneLinkDisabled']" status
check "r['status']['warnings'][0]['phoneAboveNetwork'] == {'phone_service': 'iPhone USB', 'network': 'Wi-Fi'}" status
check "r['status']['warnings'][1]['phoneLinkDisabled'] == {'phone_service': 'iPhone USB', 'name': 'iPhone 6F7A'}" status

check "r == {'message': 'Moved iPhone services below the other networks: Wi-Fi, iPhone USB. Turned off \"Disable unless needed\" for iPhone USB: the iPhone link comes up in a few seconds, and Wi-Fi stays the Mac\\'s network.'}" routing --fix
# The reply comes after the routing was read again, so the warnings are gone at once.
check "r['status']['warnings'] == []" status

python3 - "$LANTERNQUILL_PREFERENCES_STORE" <<'PY' || fail "the store was not repaired as expected"
import plistlib, sys
store = plistlib.load(open(sys.argv[1], "rb"))
assert store["Sets"]["S"]["Network"]["Global"]["IPv4"]["ServiceOrder"] == ["W", "P"], store
assert store["NetworkServices"]["P"]["Interface"]["DisableUntilNeeded"] == 0, store
assert store["Model"] == "kept as it is"
assert store["NetworkServices"]["W"]["IPv4"] == {"ConfigMethod": "DHCP"}
PY

check "r == {'message': 'Nothing to fix: iPhones are below the other networks and their links are not held down.'}" routing --fix
echo "PASS"
