/*
 * Tests the pure helpers that turn device serials, a comma-separated name list, interface
 * addresses and USB phone descriptions into one sorted list of Link records. udid_from_serial and
 * ipv4_addresses shape the raw inputs. usb_phones joins addresses, interface-to-serial pairs and
 * per-phone USB functions into one Link per phone, with a BlockReason when no usable address is
 * found. links then adds one development Link per named interface that has an address and sorts
 * the result. Every test is table-driven, and SCOPED_TRACE labels the row that fails.
 */
#include "platform/detail/links.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lanternquill::platform {
namespace {

// Fills a Link field by field so expected rows can leave out the interface, address and block
// reason, which stay empty when not given; make_link(udid_a) is a phone known only by its udid.
Link make_link(std::string udid, std::optional<std::string> interface = {},
               std::optional<std::string> ipv4 = {}, std::optional<BlockReason> blocked = {}) {
  Link link;
  link.udid = std::move(udid);
  link.interface = std::move(interface);
  link.ipv4 = std::move(ipv4);
  link.blocked = blocked;
  return link;
}

// Only a serial of exactly 24 bytes, all of them ASCII, gains a dash after its eighth character;
// any other serial, the empty one included, comes back unchanged and keeps its letter case.
TEST(UdidFromSerial, SplitsOnlyTwentyFourAsciiBytes) {
  const struct {
    std::string serial;
    std::string udid;
  } cases[] = {
      {"ABCDEFGH0123456789ABCDEF", "ABCDEFGH-0123456789ABCDEF"},
      {"abcdefgh0123456789abcdef", "abcdefgh-0123456789abcdef"},  // case kept
      {"ABCDEFGH0123456789ABCDEF0", "ABCDEFGH0123456789ABCDEF0"},  // 25 characters
      {"ABCDEF012345", "ABCDEF012345"},                            // 12 characters
      {"ABCDEFGH0123456789ABCD\xC3\xA9", "ABCDEFGH0123456789ABCD\xC3\xA9"},  // 24 bytes, not ASCII
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(udid_from_serial(c.serial), c.udid);
  }
}

// Empty pieces are dropped but leading spaces and repeats are kept, so callers get neither trimmed
// nor unique names; a value that is not valid UTF-8 yields no names at all, not the list minus the
// bad piece.
TEST(DevLinks, SplitsAtCommasWithoutTrimming) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::vector<std::string> names;
  } cases[] = {
      {"unset", std::nullopt, {}},
      {"empty", "", {}},
      {"empty pieces dropped", ",en7,,lo0,", {"en7", "lo0"}},
      {"blank kept", "en7, en8", {"en7", " en8"}},
      {"duplicates kept", "en7,en7", {"en7", "en7"}},
      {"not valid UTF-8", "en7,\xFF", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row's optional string becomes an optional string_view over that row's own string, which
    // outlives the call.
    EXPECT_EQ(dev_links(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt),
              c.names);
  }
}

// In list order, the first IPv4 entry per interface name wins and later ones are ignored; entries
// without an IPv4 address are skipped, link-local addresses are kept, and a name that is not valid
// UTF-8 is kept with its bad byte replaced, as the expected key shows.
TEST(Ipv4Addresses, KeepsTheFirstIpv4AddressOfEachInterface) {
  const std::vector<InterfaceAddress> list = {
      {"en0", std::nullopt},                       // another family
      {"en0", std::array<std::uint8_t, 4>{169, 254, 3, 4}},  // link-local is not filtered here
      {"en0", std::array<std::uint8_t, 4>{172, 20, 10, 2}},  // a later address is ignored
      {"lo0", std::array<std::uint8_t, 4>{127, 0, 0, 1}},
      {"en\xFF", std::array<std::uint8_t, 4>{10, 0, 0, 1}},
  };
  EXPECT_EQ(ipv4_addresses(list), (AddressMap{{"en0", "169.254.3.4"},
                                               {"lo0", "127.0.0.1"},
                                               {"en\xEF\xBF\xBD", "10.0.0.1"}}));
}

// Two fixed serials with their udids; udid_a sorts before udid_b, which the ordering row relies
// on.
constexpr const char* serial_a = "AAAAAAAA0000000000000001";
constexpr const char* udid_a = "AAAAAAAA-0000000000000001";
constexpr const char* serial_b = "BBBBBBBB0000000000000002";
constexpr const char* udid_b = "BBBBBBBB-0000000000000002";

// A USB network function, optionally naming the interface it reports; an unnamed one on a phone
// with no interface ends as macLocked below.
PhoneFunction network(const char* serial, std::optional<std::string> name = {}) {
  return {serial, {UsbFunction::Network{std::move(name)}}};
}
PhoneFunction screen_capture(const char* serial) {
  return {serial, {UsbFunction::ScreenCapture{}}};
}

// Read from the rows: an address starting 169.254 never counts as usable, and the first interface
// with a usable address wins; a usable address outranks any function; without one, the last
// function listed for the phone picks the block reason, and a named network function sets the
// interface it names; a phone with an interface but neither a usable address nor a function gets
// its udid alone; phones come out in ascending udid order.
TEST(UsbPhones, JoinsInterfacesAddressesAndFunctions) {
  const struct {
    const char* name;
    AddressMap addresses;
    std::vector<PhoneInterface> interfaces;
    std::vector<PhoneFunction> functions;
    std::vector<Link> links;
  } cases[] = {
      {"usable hotspot link",
       {{"en5", "172.20.10.2"}},
       {{"en5", serial_a}},
       {network(serial_a, "en5")},
       {make_link(udid_a, "en5", "172.20.10.2")}},
      {"self-assigned address with a network function is link down",
       {{"en5", "169.254.10.2"}},
       {{"en5", serial_a}},
       {network(serial_a, "en5")},
       {make_link(udid_a, "en5", std::nullopt, BlockReason::linkDown)}},
      {"usable link beats screen capture",
       {{"en5", "172.20.10.2"}},
       {{"en5", serial_a}},
       {screen_capture(serial_a)},
       {make_link(udid_a, "en5", "172.20.10.2")}},
      {"network function without interface is mac locked",
       {},
       {},
       {network(serial_a)},
       {make_link(udid_a, std::nullopt, std::nullopt, BlockReason::macLocked)}},
      {"screen capture only",
       {},
       {},
       {screen_capture(serial_a)},
       {make_link(udid_a, std::nullopt, std::nullopt, BlockReason::screenCapture)}},
      {"last function wins: screen capture",
       {},
       {},
       {network(serial_a), screen_capture(serial_a)},
       {make_link(udid_a, std::nullopt, std::nullopt, BlockReason::screenCapture)}},
      {"last function wins: mac locked",
       {},
       {},
       {screen_capture(serial_a), network(serial_a)},
       {make_link(udid_a, std::nullopt, std::nullopt, BlockReason::macLocked)}},
      {"first usable interface wins",
       {{"en5", "172.20.10.2"}, {"en6", "172.20.10.3"}},
       {{"en5", serial_a}, {"en6", serial_a}},
       {},
       {make_link(udid_a, "en5", "172.20.10.2")}},
      {"a self-assigned first interface gives way to a usable second",
       {{"en5", "169.254.1.1"}, {"en6", "172.20.10.3"}},
       {{"en5", serial_a}, {"en6", serial_a}},
       {},
       {make_link(udid_a, "en6", "172.20.10.3")}},
      {"hotspot off gives the udid only",
       {},
       {{"en5", serial_a}},
       {},
       {make_link(udid_a)}},
      {"a named network function replaces the interface and stays without address",
       {{"en5", "169.254.1.1"}},
       {{"en5", serial_a}},
       {network(serial_a, "en9")},
       {make_link(udid_a, "en9", std::nullopt, BlockReason::linkDown)}},
      {"phones in ascending udid order",
       {{"en5", "172.20.10.2"}},
       {{"en6", serial_b}, {"en5", serial_a}},
       {},
       {make_link(udid_a, "en5", "172.20.10.2"), make_link(udid_b)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usb_phones(c.addresses, c.interfaces, c.functions), c.links);
  }
}

// USB links stay as given; each listed name with an address in the map then adds one dev- link,
// only once when named twice, while a name with no address (utun3) adds nothing. The result is
// sorted by raw bytes, so digits and upper case come before lower case, and the dev- links land
// after the uppercase udids.
TEST(Links, AppendsDevelopmentLinksAndSortsByUdidBytes) {
  const AddressMap addresses = {
      {"en7", "192.168.1.5"}, {"lo0", "127.0.0.1"}, {"bridge0", "169.254.9.9"}};
  const std::vector<Link> usb = {make_link("00008030-001A2B3C4D5E6F70"), make_link("ZZZZ"),
                                 make_link("abc-lowercase")};
  const std::vector<std::string> names = {"lo0", "en7", "utun3", "bridge0", "en7"};
  EXPECT_EQ(links(usb, names, addresses),
            (std::vector<Link>{
                make_link("00008030-001A2B3C4D5E6F70"),  // digits and upper case sort first
                make_link("ZZZZ"),
                make_link("abc-lowercase"),
                make_link("dev-bridge0", "bridge0", "169.254.9.9"),  // any address will do
                make_link("dev-en7", "en7", "192.168.1.5"),          // once, though named twice
                make_link("dev-lo0", "lo0", "127.0.0.1"),
            }));
  // With no USB links and no names the result is empty, even though the address map is not.
  EXPECT_EQ(links(std::vector<Link>{}, std::vector<std::string>{}, addresses), std::vector<Link>{});
}

}  // namespace
}  // namespace lanternquill::platform
