/*
 * These tests check IP address parsing and text form, the fixed private and local ranges, and the
 * refusal of the machine's own addresses and on-link prefixes. `IpAddress::parse` accepts only a
 * whole literal. `to_string` writes the compressed lowercase IPv6 form. `is_private` covers fixed
 * ranges only, and `is_refused` adds a `LocalNetworks` read from the system or built by hand.
 */
#include "proxy/detail/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternquill::proxy {
namespace {

// A literal that fails to parse is recorded as a test failure, and a default address is returned
// so the remaining cases still run.
IpAddress ip(const std::string& text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TEST(IpAddressParse, AcceptsOnlyWholeLiterals) {
  struct Case {
    std::string text;
    bool literal;
  };
  // The rejected cases include leading zeros (also inside an embedded IPv4), a zone suffix,
  // brackets, surrounding or trailing text, and an embedded NUL.
  const std::vector<Case> cases = {
      {"0.0.0.0", true},        {"1.2.3.4", true},     {"255.255.255.255", true}, {"010.0.0.1", false},
      {"1.2.3.4abc", false},    {"256.1.1.1", false},  {"1.2.3", false},          {"1.2.3.4.5", false},
      {" 1.2.3.4", false},      {"::", true},          {"::1", true},             {"2001:db8::1", true},
      {"2001:DB8:0:0:0:0:0:1", true}, {"::ffff:1.2.3.4", true}, {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7:8:9", false}, {"fe80::1%lo", false}, {"[::1]", false},     {"", false},
      {"web1", false},          {"::ffff:010.0.0.1", false}, {std::string("::1\0", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IpAddress::parse(c.text).has_value(), c.literal);
  }
}

TEST(IpAddressText, WritesTheRfc5952Form) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // equal runs: the first is compressed
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group is not compressed
      {"2001:0db8:00aa::0001", "2001:db8:aa::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
      {"fe80::1:2", "fe80::1:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ip(c.input).to_string(), c.expected);
  }
}

TEST(IsPrivate, HoldsExactlyForTheFixedRangesAtTheirBoundaries) {
  struct Case {
    const char* address;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", true},         {"0.255.255.255", true},   {"1.0.0.0", false},
      {"9.255.255.255", false},  {"10.0.0.0", true},        {"10.255.255.255", true},  {"11.0.0.0", false},
      {"100.63.255.255", false}, {"100.64.0.0", true},      {"100.100.0.1", true},     {"100.127.255.255", true},
      {"100.128.0.1", false},    {"126.255.255.255", false}, {"127.0.0.0", true},      {"127.255.255.255", true},
      {"128.0.0.0", false},      {"169.253.255.255", false}, {"169.254.0.0", true},    {"169.254.255.255", true},
      {"169.255.0.0", false},    {"172.15.255.255", false}, {"172.16.0.0", true},      {"172.31.0.1", true},
      {"172.31.255.255", true},  {"172.32.0.1", false},     {"192.167.255.255", false}, {"192.168.0.0", true},
      {"192.168.255.255", true}, {"192.169.0.0", false},    {"192.0.2.1", false},      {"198.18.0.1", false},
      {"223.255.255.255", false}, {"224.0.0.0", true},      {"224.0.0.1", true},       {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"::", true},              {"::1", true},             {"::2", false},            {"::1.2.3.4", false},
      {"::ffff:8.8.8.8", true},  {"::ffff:0.0.0.0", true},  {"::fffe:8.8.8.8", false},
      {"fbff:ffff::", false},    {"fc00::", true},          {"fd00::1", true},         {"fdff:ffff::", true},
      {"fe00::", false},         {"fe7f:ffff::", false},    {"fe80::", true},          {"fe80::1", true},
      {"febf:ffff::", true},     {"fec0::", true},          {"feff:ffff::", true},     {"ff00::", true},
      {"ff02::1", true},         {"2001:4860:4860::8888", false},
      // NAT64: private embedded IPv4 only in the well-known prefix; the local-use prefix always.
      {"64:ff9b::10.1.2.3", true}, {"64:ff9b::127.0.0.1", true}, {"64:ff9b::192.168.1.1", true},
      {"64:ff9b::8.8.8.8", false}, {"64:ff9b::1:8.8.8.8", false}, {"64:ff9b:1::", true},
      {"64:ff9b:1:ffff::8.8.8.8", true}, {"64:ff9b:2::", false}, {"64:ff9a::10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(proxy::is_private(ip(c.address)), c.refused);
  }
}

TEST(IsRefused, AddsLocalAddressesAndTheOnLinkPrefixes) {
  LocalNetworks local;
  local.addresses = {ip("203.0.113.7"), ip("2001:db8:1::7")};
  local.on_link = {IpPrefix{ip("198.51.100.77"), 25}, IpPrefix{ip("2001:db8:2::1"), 64}};
  struct Case {
    const char* address;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", true},     {"203.0.113.8", false},    {"2001:db8:1::7", true},  {"2001:db8:1::8", false},
      {"198.51.100.0", true},    {"198.51.100.127", true},  {"198.51.100.128", false}, {"198.51.99.255", false},
      {"2001:db8:2::ffff", true}, {"2001:db8:2:0:ffff:ffff:ffff:ffff", true}, {"2001:db8:2:1::", false},
      {"10.0.0.1", true},        {"8.8.8.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(proxy::is_refused(ip(c.address), local), c.refused);
  }
}

TEST(LocalNetworks, ReadsTheSystemsAddressesAndTheInterfacesPrefixes) {
  const LocalNetworks local = LocalNetworks::current("lo");
  EXPECT_NE(std::find(local.addresses.begin(), local.addresses.end(), ip("127.0.0.1")), local.addresses.end());
  EXPECT_NE(std::find(local.on_link.begin(), local.on_link.end(), IpPrefix{ip("127.0.0.1"), 8}), local.on_link.end());
}

}  // namespace
}  // namespace lanternquill::proxy
