// The JSON forms: the exact text of every written record, what the two line readers accept and
// reject, and that every event written reads back equal.
#include "state/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

// Designated initializers below leave the optional fields absent on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lanternquill::state {
namespace {

using namespace std::string_literals;

// Local builders, one per Event variant, so each case below states its payload and nothing else.
Event seen(std::string udid, std::string name) {
  return {Event::PhoneSeen{std::move(udid), std::move(name)}};
}
Event forgotten(std::string udid) { return {Event::PhoneForgotten{std::move(udid)}}; }
Event tunnel_set(bool on) { return {Event::TunnelSet{on}}; }
Event links(std::vector<Link> observed) { return {Event::LinksObserved{std::move(observed)}}; }
Event routing(Routing observed) { return {Event::RoutingObserved{std::move(observed)}}; }
Event tunnel_changed(TunnelStatus status) { return {Event::TunnelChanged{std::move(status)}}; }
// The error defaults to absent, which is how a bind that succeeded is recorded; it is still
// written, as "error":null.
Event listener_failed(std::uint16_t port, std::optional<std::string> error = std::nullopt) {
  return {Event::ListenerFailed{port, std::move(error)}};
}

// wifi leaves disabledUnlessNeeded at its default, which writes as false; phone_usb leaves
// interface absent, so its written form has no "interface" key at all.
const NetworkService wifi{.name = "Wi-Fi", .interface = "en0", .isPhone = false, .enabled = true};
const NetworkService phone_usb{.name = "iPhone USB", .isPhone = true, .enabled = true,
                               .disabledUnlessNeeded = true};

// ---------------------------------------------------------------------------------------------
// Written forms

struct WrittenEvent {
  // Label passed to SCOPED_TRACE, so a failing comparison names its case.
  const char* what;
  Event event;
  std::string json;
};

TEST(EventJson, WritesEveryVariantAndRecordExactly) {
  const WrittenEvent cases[] = {
      {"phoneSeen", seen("00008030-001A", "Ann's iPhone"),
       R"({"phoneSeen":{"udid":"00008030-001A","name":"Ann's iPhone"}})"},
      {"phoneForgotten", forgotten("u1"), R"({"phoneForgotten":{"udid":"u1"}})"},
      {"tunnelSet on", tunnel_set(true), R"({"tunnelSet":{"on":true}})"},
      {"tunnelSet off", tunnel_set(false), R"({"tunnelSet":{"on":false}})"},
      {"no links", links({}), R"({"linksObserved":[]})"},
      {"link minimal, full and each block reason",
       links({Link{.udid = "a"},
              Link{.udid = "b", .interface = "en5", .ipv4 = "172.20.10.2", .resolver = "172.20.10.1",
                   .blocked = BlockReason::macLocked},
              Link{.udid = "c", .blocked = BlockReason::linkDown},
              Link{.udid = "d", .interface = "en6", .blocked = BlockReason::screenCapture}}),
       R"({"linksObserved":[{"udid":"a"},)"
       R"({"udid":"b","interface":"en5","ipv4":"172.20.10.2","resolver":"172.20.10.1","blocked":"macLocked"},)"
       R"({"udid":"c","blocked":"linkDown"},{"udid":"d","interface":"en6","blocked":"screenCapture"}]})"},
      {"routing, empty", routing({}), R"({"routingObserved":{"order":[]}})"},
      {"routing, services with and without interface",
       routing({.order = {wifi, phone_usb}, .primaryInterface = "en0"}),
       R"({"routingObserved":{"order":[)"
       R"({"name":"Wi-Fi","interface":"en0","isPhone":false,"enabled":true,"disabledUnlessNeeded":false},)"
       R"({"name":"iPhone USB","isPhone":true,"enabled":true,"disabledUnlessNeeded":true}],)"
       R"("primaryInterface":"en0"}})"},
      {"off", tunnel_changed({TunnelStatus::Off{}}), R"({"tunnelChanged":"off"})"},
      {"provisioning", tunnel_changed({TunnelStatus::Provisioning{}}),
       R"({"tunnelChanged":"provisioning"})"},
      {"connecting", tunnel_changed({TunnelStatus::Connecting{}}), R"({"tunnelChanged":"connecting"})"},
      {"online", tunnel_changed({TunnelStatus::Online{"relay.example"}}),
       R"({"tunnelChanged":{"online":{"hostname":"relay.example"}}})"},
      {"failed", tunnel_changed({TunnelStatus::Failed{"no network"}}),
       R"({"tunnelChanged":{"failed":"no network"}})"},
      {"bind succeeded", listener_failed(7701), R"({"listenerFailed":{"port":7701,"error":null}})"},
      {"bind failed", listener_failed(7701, "x"), R"({"listenerFailed":{"port":7701,"error":"x"}})"},
      {"port 0", listener_failed(0, ""), R"({"listenerFailed":{"port":0,"error":""}})"},
      {"port 65535", listener_failed(65535), R"({"listenerFailed":{"port":65535,"error":null}})"},
      {"control characters", seen("u", "\0\x01\x1f\b\t\n\f\r\"\\/\x7f"s),
       R"({"phoneSeen":{"udid":"u","name":"\u0000\u0001\u001f\b\t\n\f\r\"\\/)"
       "\x7f"
       R"("}})"},
      {"non-ASCII unescaped", seen("u", "Zoë’s iPhone 📱"),
       R"({"phoneSeen":{"udid":"u","name":"Zoë’s iPhone 📱"}})"},
      {"bytes that are not UTF-8 become U+FFFD", seen("a\xff" "b", "x\xc3"),
       R"({"phoneSeen":{"udid":"a�b","name":"x�"}})"},
  };
  // Every case is compared even after one fails, so one run reports all the mismatches.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(event_json(c.event), c.json);
  }
}

// A reply holding only a snapshot with these phones and warnings, nothing detected, tunnel off.
std::string status_reply(const std::string& phones, const std::string& warnings) {
  // These tunnel and tunnelOn values are what a default Snapshot writes, so callers only vary
  // phones and warnings.
  return R"({"status":{"phones":[)" + phones + R"(],"detected":[],"warnings":[)" + warnings +
         R"(],"tunnel":"off","tunnelOn":false}})";
}

// Interface, ipv4, tunnelURL and error stay absent, so the written phone holds only its required
// keys.
PhoneEntry entry(PhoneStatus status) {
  return {.udid = "u1", .name = "Ann", .port = 7701, .status = status,
          .httpURL = "http://127.0.0.1:7701", .socksURL = "socks5h://127.0.0.1:7701"};
}

// Each ControlResponse field is written only when set. The fields come out as status, message,
// events, error, whatever the initializers set. Event lines are written as escaped JSON strings,
// not spliced in as objects.
TEST(ResponseJson, WritesEachFieldOnlyWhenPresent) {
  struct Case {
    const char* what;
    ControlResponse response;
    std::string json;
  };
  const Case cases[] = {
      {"nothing", {}, "{}"},
      {"message only", {.message = "Forgot Ann."}, R"({"message":"Forgot Ann."})"},
      {"error only", {.error = "no such phone"}, R"({"error":"no such phone"})"},
      {"no events", {.events = std::vector<std::string>{}}, R"({"events":[]})"},
      {"event lines kept verbatim",
       {.events = std::vector<std::string>{R"(12:00:00 {"tunnelSet":{"on":true}})", "b"}},
       R"({"events":["12:00:00 {\"tunnelSet\":{\"on\":true}}","b"]})"},
      {"empty snapshot", {.status = Snapshot{}}, status_reply("", "")},
      {"all four, in declared order",
       {.status = Snapshot{}, .message = "m", .events = std::vector<std::string>{"e"}, .error = "x"},
       R"({"status":{"phones":[],"detected":[],"warnings":[],"tunnel":"off","tunnelOn":false},)"
       R"("message":"m","events":["e"],"error":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(response_json(c.response), c.json);
  }
}

// full sets every optional phone field and minimal sets none. The optional keys go in fixed
// places: interface and ipv4 between status and httpURL, and tunnelURL and error after socksURL.
TEST(ResponseJson, WritesAFullSnapshot) {
  PhoneEntry full = entry(PhoneStatus::ready);
  full.interface = "en5";
  full.ipv4 = "172.20.10.2";
  full.tunnelURL = "https://lanternquill:pw@route.relay.example";
  full.error = "Address already in use (os error 48)";
  PhoneEntry minimal = entry(PhoneStatus::unplugged);
  minimal.udid = "u2";
  minimal.port = 7702;
  minimal.httpURL = "http://127.0.0.1:7702";
  minimal.socksURL = "socks5h://127.0.0.1:7702";
  const ControlResponse response{
      .status = Snapshot{
          .phones = {full, minimal},
          .detected = {Link{.udid = "u3", .blocked = BlockReason::macLocked}},
          .warnings = {Warning{Warning::PhoneIsPrimary{"Ann"}}},
          .tunnel = {TunnelStatus::Online{"relay.example"}},
          .tunnelOn = true,
      }};
  // The j delimiter is needed because the error text has ')' directly before a quote, which would
  // end a plain raw string.
  EXPECT_EQ(response_json(response),
            R"({"status":{"phones":[)"
            R"({"udid":"u1","name":"Ann","port":7701,"status":"ready","interface":"en5",)"
            R"("ipv4":"172.20.10.2","httpURL":"http://127.0.0.1:7701",)"
            R"("socksURL":"socks5h://127.0.0.1:7701",)"
            R"("tunnelURL":"https://lanternquill:pw@route.relay.example",)"
            R"j("error":"Address already in use (os error 48)"},)j"
            R"({"udid":"u2","name":"Ann","port":7702,"status":"unplugged",)"
            R"("httpURL":"http://127.0.0.1:7702","socksURL":"socks5h://127.0.0.1:7702"}],)"
            R"("detected":[{"udid":"u3","blocked":"macLocked"}],)"
            R"("warnings":[{"phoneIsPrimary":{"name":"Ann"}}],)"
            R"("tunnel":{"online":{"hostname":"relay.example"}},"tunnelOn":true}})");
}

// Each PhoneStatus enumerator is written as its own name, spelled exactly as declared.
TEST(ResponseJson, WritesEachPhoneStatusByName) {
  const std::pair<PhoneStatus, const char*> cases[] = {
      {PhoneStatus::ready, "ready"},           {PhoneStatus::connecting, "connecting"},
      {PhoneStatus::macLocked, "macLocked"},   {PhoneStatus::screenCapture, "screenCapture"},
      {PhoneStatus::hotspotOff, "hotspotOff"}, {PhoneStatus::unplugged, "unplugged"},
  };
  // Only the status text varies, so the rest of the expected phone object is spliced around the
  // name.
  for (const auto& [status, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(response_json({.status = Snapshot{.phones = {entry(status)}}}),
              status_reply(R"({"udid":"u1","name":"Ann","port":7701,"status":")"s + name +
                               R"(","httpURL":"http://127.0.0.1:7701",)"
                               R"("socksURL":"socks5h://127.0.0.1:7701"})",
                           ""));
  }
}

// The keys inside PhoneAboveNetwork and PhoneLinkDisabled use phone_service in snake case, unlike
// the camel-case keys used everywhere else.
TEST(ResponseJson, WritesEachWarningWithItsKeys) {
  const std::pair<Warning, const char*> cases[] = {
      {Warning{Warning::PhoneIsPrimary{"Ann"}}, R"({"phoneIsPrimary":{"name":"Ann"}})"},
      {Warning{Warning::PhoneAboveNetwork{"iPhone USB", "Wi-Fi"}},
       R"({"phoneAboveNetwork":{"phone_service":"iPhone USB","network":"Wi-Fi"}})"},
      {Warning{Warning::PhoneLinkDisabled{"iPhone USB", "an iPhone"}},
       R"({"phoneLinkDisabled":{"phone_service":"iPhone USB","name":"an iPhone"}})"},
  };
  for (const auto& [warning, json] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(response_json({.status = Snapshot{.warnings = {warning}}}), status_reply("", json));
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

template <class T>
struct Line {
  // One input line, fed whole to the reader under test.
  std::string line;
  std::optional<T> expected;  // nullopt: the line rejects
};

// The ASSERT returns only from this helper, so the calling loop goes on to the next case. The
// streamed error() is evaluated only when the assertion fails, which is the only time there is an
// error to read.
template <class T>
void expect_reads(const Line<T>& c, const Result<T>& got) {
  SCOPED_TRACE(c.line);
  if (c.expected) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *c.expected);
  } else {
    EXPECT_FALSE(got.has_value());
  }
}

// The reader takes keyed records in any key order or positional arrays, and skips unknown keys
// whatever they hold. It rejects anything else around the one value: trailing text or NUL, a
// leading \v, a byte-order mark, or comments. It also rejects duplicate keys at any depth, wrong
// types or array lengths, ports outside 0 to 65535 or not written as plain integers, text that is
// not UTF-8, lone surrogates and raw tabs inside strings.
TEST(ParseEvent, AcceptsAndRejectsLines) {
  // An empty optional in a case marks the line as one that must be rejected.
  const std::optional<Event> rejects;
  const Event seen_un = seen("u", "n");
  const Event bound = listener_failed(7701);
  // The s suffix keeps embedded NULs in these literals; without it the string would end at the
  // first NUL. The array lengths shown are strict. A link takes 1 to 5 items, a routing service 4
  // or 5, routingObserved 1 or 2, and listenerFailed exactly 2.
  const Line<Event> cases[] = {
      // Objects, any key order, unknown keys skipped whatever their value.
      {R"({"phoneSeen":{"udid":"u","name":"n"}})", seen_un},
      {R"({"phoneSeen":{"name":"n","udid":"u"}})", seen_un},
      {R"({"phoneSeen":{"udid":"u","x":{"deep":[1,null,{"y":true}]},"name":"n","z":null}})", seen_un},
      {R"({"phoneForgotten":{"udid":"u"}})", forgotten("u")},
      {R"({"tunnelSet":{"on":true}})", tunnel_set(true)},
      // White space around the value.
      {" \t{\"tunnelSet\":{\"on\":false}}\r\n", tunnel_set(false)},
      {"{ \"tunnelSet\" : { \"on\" : false } }\n", tunnel_set(false)},
      // Array forms.
      {R"({"phoneSeen":["u","n"]})", seen_un},
      {R"({"phoneForgotten":["u"]})", forgotten("u")},
      {R"({"tunnelSet":[false]})", tunnel_set(false)},
      {R"({"listenerFailed":[7701,null]})", bound},
      {R"({"listenerFailed":[7701,"x"]})", listener_failed(7701, "x")},
      {R"({"linksObserved":[["a"],["b","en5"],["c","en5","10.0.0.2","10.0.0.1","macLocked"]]})",
       links({Link{.udid = "a"}, Link{.udid = "b", .interface = "en5"},
              Link{.udid = "c", .interface = "en5", .ipv4 = "10.0.0.2", .resolver = "10.0.0.1",
                   .blocked = BlockReason::macLocked}})},
      {R"({"routingObserved":[[["Wi-Fi","en0",false,true],["iPhone USB",null,true,true,true]],"en0"]})",
       routing({.order = {wifi, phone_usb}, .primaryInterface = "en0"})},
      {R"({"routingObserved":[[]]})", routing({})},
      {R"({"tunnelChanged":{"online":["h"]}})", tunnel_changed({TunnelStatus::Online{"h"}})},
      // Links: nulls and the enumeration's object form.
      {R"({"linksObserved":[]})", links({})},
      {R"({"linksObserved":[{"udid":"a","interface":null,"ipv4":null,"resolver":null,"blocked":null}]})",
       links({Link{.udid = "a"}})},
      {R"({"linksObserved":[["d",null,null,null,{"screenCapture":null}],{"udid":"e","blocked":"linkDown"}]})",
       links({Link{.udid = "d", .blocked = BlockReason::screenCapture},
              Link{.udid = "e", .blocked = BlockReason::linkDown}})},
      // Routing: "disabledUnlessNeeded" missing is false; null primary interface is absent.
      {R"({"routingObserved":{"order":[{"name":"Wi-Fi","interface":"en0","isPhone":false,"enabled":true}]}})",
       routing({.order = {wifi}})},
      {R"({"routingObserved":{"order":[],"primaryInterface":null}})", routing({})},
      // Tunnel status: string form and object form with null for the variants without data.
      {R"({"tunnelChanged":"off"})", tunnel_changed({TunnelStatus::Off{}})},
      {R"({"tunnelChanged":{"off":null}})", tunnel_changed({TunnelStatus::Off{}})},
      {R"({"tunnelChanged":{"provisioning":null}})", tunnel_changed({TunnelStatus::Provisioning{}})},
      {R"({"tunnelChanged":"connecting"})", tunnel_changed({TunnelStatus::Connecting{}})},
      {R"({"tunnelChanged":{"online":{"hostname":"h"}}})", tunnel_changed({TunnelStatus::Online{"h"}})},
      {R"({"tunnelChanged":{"failed":"why"}})", tunnel_changed({TunnelStatus::Failed{"why"}})},
      // The listener's error: null and missing both mean absent.
      {R"({"listenerFailed":{"port":7701,"error":null}})", bound},
      {R"({"listenerFailed":{"port":7701}})", bound},
      {R"({"listenerFailed":{"error":"x","port":7701}})", listener_failed(7701, "x")},
      {R"({"listenerFailed":{"port":0}})", listener_failed(0)},
      {R"({"listenerFailed":{"port":65535}})", listener_failed(65535)},
      // Strings: every escape, surrogate pairs joined, UTF-8 unchanged.
      {R"({"phoneSeen":{"udid":"\u00e9\ud83d\udcf1","name":"\"\\\/\b\f\n\r\t\u0000\u001F"}})",
       seen("é📱", "\"\\/\b\f\n\r\t\0\x1f"s)},
      {R"({"phoneSeen":{"udid":"u","name":"Zoë’s iPhone 📱"}})", seen("u", "Zoë’s iPhone 📱")},

      // Not one JSON value.
      {"", rejects},
      {" \r\n", rejects},
      {R"({"tunnelSet":{"on":true}})"
       "x",
       rejects},
      {R"({"tunnelSet":{"on":true}}})", rejects},
      {R"({"tunnelSet":{"on":true}} {"tunnelSet":{"on":true}})", rejects},
      {R"({"tunnelSet":{"on":true}})"
       "\0"s,
       rejects},
      {R"({"tunnelSet":{"on":true}})"
       "\0garbage"s,
       rejects},
      {"{\"phoneSeen\":{\"udid\":\"u\",\"name\":\"\0\"}}"s, rejects},
      {R"({"tunnelSet":{"on":true})", rejects},
      {"\v{\"tunnelSet\":{\"on\":true}}", rejects},
      {"\xEF\xBB\xBF{\"tunnelSet\":{\"on\":true}}", rejects},
      {R"({"tunnelSet":{"on":true}}/**/)", rejects},
      // Not an event.
      {R"("phoneSeen")", rejects},
      {R"({"phoneSeen":null})", rejects},
      {R"({"noSuchEvent":{}})", rejects},
      {R"({"PhoneSeen":{"udid":"u","name":"n"}})", rejects},
      {R"({})", rejects},
      {R"([{"tunnelSet":{"on":true}}])", rejects},
      {"1", rejects},
      {"null", rejects},
      {"true", rejects},
      {R"({"phoneSeen":{"udid":"u","name":"n"},"tunnelSet":{"on":true}})", rejects},
      // Duplicate keys, at the top, in a record, inside a skipped value.
      {R"({"tunnelSet":{"on":true},"tunnelSet":{"on":true}})", rejects},
      {R"({"phoneSeen":{"udid":"u","udid":"v","name":"n"}})", rejects},
      {R"({"phoneSeen":{"udid":"u","name":"n","x":{"a":1,"a":1}}})", rejects},
      {R"({"linksObserved":[{"udid":"a","interface":"en5","interface":"en5"}]})", rejects},
      // Required fields: missing, null, wrong type.
      {R"({"phoneSeen":{"udid":"u"}})", rejects},
      {R"({"phoneSeen":{"udid":"u","name":null}})", rejects},
      {R"({"phoneSeen":{"udid":1,"name":"n"}})", rejects},
      {R"({"phoneForgotten":{}})", rejects},
      {R"({"tunnelSet":{"on":"true"}})", rejects},
      {R"({"tunnelSet":{"on":1}})", rejects},
      {R"({"tunnelSet":{"on":null}})", rejects},
      {R"({"tunnelSet":"on"})", rejects},
      {R"({"linksObserved":null})", rejects},
      {R"({"linksObserved":{}})", rejects},
      {R"({"linksObserved":[{}]})", rejects},
      {R"({"linksObserved":[{"udid":"a","ipv4":1}]})", rejects},
      {R"({"routingObserved":{"order":null}})", rejects},
      {R"({"routingObserved":{"primaryInterface":"en0"}})", rejects},
      {R"({"routingObserved":{"order":[{"name":"Wi-Fi","enabled":true}]}})", rejects},
      {R"({"routingObserved":{"order":[{"name":"W","isPhone":false,"enabled":true,"disabledUnlessNeeded":null}]}})",
       rejects},
      {R"({"routingObserved":{"order":[{"name":"W","isPhone":false,"enabled":true,"disabledUnlessNeeded":0}]}})",
       rejects},
      {R"({"routingObserved":{"order":[{"name":"W","interface":5,"isPhone":false,"enabled":true}]}})",
       rejects},
      // Array forms of the wrong length.
      {R"({"phoneSeen":["u"]})", rejects},
      {R"({"phoneSeen":["u","n","x"]})", rejects},
      {R"({"phoneForgotten":[]})", rejects},
      {R"({"tunnelSet":[]})", rejects},
      {R"({"tunnelSet":[true,false]})", rejects},
      {R"({"linksObserved":[[]]})", rejects},
      {R"({"linksObserved":[["a",null,null,null,null,null]]})", rejects},
      {R"({"routingObserved":[]})", rejects},
      {R"({"routingObserved":[[],null,null]})", rejects},
      {R"({"routingObserved":[[["Wi-Fi","en0",false]]]})", rejects},
      {R"({"routingObserved":[[["Wi-Fi","en0",false,true,false,1]]]})", rejects},
      {R"({"listenerFailed":[7701]})", rejects},
      {R"({"listenerFailed":[7701,null,null]})", rejects},
      {R"({"tunnelChanged":{"online":[]}})", rejects},
      // Block reasons.
      {R"({"linksObserved":[{"udid":"a","blocked":"linkUp"}]})", rejects},
      {R"({"linksObserved":[{"udid":"a","blocked":{"macLocked":{}}}]})", rejects},
      {R"({"linksObserved":[{"udid":"a","blocked":{"macLocked":null,"linkDown":null}}]})", rejects},
      {R"({"linksObserved":[{"udid":"a","blocked":1}]})", rejects},
      {R"({"linksObserved":[{"udid":"a","blocked":["macLocked"]}]})", rejects},
      // Tunnel status.
      {R"({"tunnelChanged":"Off"})", rejects},
      {R"({"tunnelChanged":{"off":{}}})", rejects},
      {R"({"tunnelChanged":{"off":false}})", rejects},
      {R"({"tunnelChanged":"online"})", rejects},
      {R"({"tunnelChanged":{"online":"h"}})", rejects},
      {R"({"tunnelChanged":{"online":null}})", rejects},
      {R"({"tunnelChanged":{"online":{}}})", rejects},
      {R"({"tunnelChanged":"failed"})", rejects},
      {R"({"tunnelChanged":{"failed":null}})", rejects},
      {R"({"tunnelChanged":{"failed":{"reason":"x"}}})", rejects},
      {R"({"tunnelChanged":null})", rejects},
      // Ports.
      {R"({"listenerFailed":{"port":65536}})", rejects},
      {R"({"listenerFailed":{"port":-1}})", rejects},
      {R"({"listenerFailed":{"port":-0}})", rejects},
      {R"({"listenerFailed":{"port":7701.5}})", rejects},
      {R"({"listenerFailed":{"port":7701.0}})", rejects},
      {R"({"listenerFailed":{"port":7701e0}})", rejects},
      {R"({"listenerFailed":{"port":7.701E3}})", rejects},
      {R"({"listenerFailed":{"port":07701}})", rejects},
      {R"({"listenerFailed":{"port":"7701"}})", rejects},
      {R"({"listenerFailed":{"port":18446744073709551617}})", rejects},
      {R"({"listenerFailed":{"port":null}})", rejects},
      {R"({"listenerFailed":{"error":"x"}})", rejects},
      {R"({"listenerFailed":[65536,null]})", rejects},
      {R"({"listenerFailed":{"port":7701,"error":false}})", rejects},
      // Text that is not UTF-8 or not valid JSON.
      {"{\"phoneSeen\":{\"udid\":\"u\",\"name\":\"\xff\"}}", rejects},
      {"{\"phoneSeen\":{\"udid\":\"u\",\"name\":\"\xc0\xaf\"}}", rejects},
      {"{\"phoneSeen\":{\"udid\":\"u\",\"name\":\"\xed\xa0\x80\"}}", rejects},
      {"{\"phoneSeen\":{\"udid\":\"u\",\"name\":\"\xe2\x82\"}}", rejects},
      {"{\"phoneSeen\":{\"udid\":\"u\",\"name\":\"a\tb\"}}", rejects},
      {R"({"phoneSeen":{"udid":"u","name":"\ud800"}})", rejects},
      {R"({"phoneSeen":{"udid":"u","name":"\udc00"}})", rejects},
      {R"({"phoneSeen":{"udid":"u","name":"\ud800\u0041"}})", rejects},
      {R"({"phoneSeen":{"udid":"u","name":"\x41"}})", rejects},
      {R"({"phoneSeen":{"udid":'u',"name":"n"}})", rejects},
  };
  // Each case is checked on its own, so one bad line does not hide later ones.
  for (const auto& c : cases) {
    expect_reads(c, parse_event(c.line));
  }
}

// Data-less requests read as a bare string or as a one-key object whose value is exactly null; {}
// or false there rejects. Tunnel and forget take a record or a one-item array. Unknown keys inside
// forget's record are skipped, but any second top-level key rejects, as does a duplicate key even
// inside a skipped value.
TEST(ParseRequest, AcceptsAndRejectsLines) {
  const std::optional<ControlRequest> rejects;
  const ControlRequest status{ControlRequest::Status{}};
  const ControlRequest tunnel_on{ControlRequest::Tunnel{true}};
  const ControlRequest forget_u{ControlRequest::Forget{"u"}};
  const Line<ControlRequest> cases[] = {
      {R"("status")", status},
      {R"({"status":null})", status},
      {"\"status\"\r\n", status},
      {"   \"status\"", status},
      {R"("fixRouting")", ControlRequest{ControlRequest::FixRouting{}}},
      {R"({"fixRouting":null})", ControlRequest{ControlRequest::FixRouting{}}},
      {R"("events")", ControlRequest{ControlRequest::Events{}}},
      {R"({"events":null})", ControlRequest{ControlRequest::Events{}}},
      {R"({"tunnel":{"on":true}})", tunnel_on},
      {R"({"tunnel":[true]})", tunnel_on},
      {R"({"tunnel":{"on":false}})", ControlRequest{ControlRequest::Tunnel{false}}},
      {R"({"forget":{"udid":"u"}})", forget_u},
      {R"({"forget":["u"]})", forget_u},
      {R"({"forget":{"force":[1,{"a":null}],"udid":"u"}})", forget_u},

      {R"({"status":{}})", rejects},
      {R"({"status":false})", rejects},
      {R"({"status":[]})", rejects},
      {R"({"status":null,"events":null})", rejects},
      {R"({"status":null,"status":null})", rejects},
      {R"("Status")", rejects},
      {R"("reboot")", rejects},
      {R"(["status"])", rejects},
      {"null", rejects},
      {"42", rejects},
      {"", rejects},
      {R"("status" x)", rejects},
      {R"("status""status")", rejects},
      {"\"st\xff" "atus\"", rejects},
      {R"("tunnel")", rejects},
      {R"({"tunnel":null})", rejects},
      {R"({"tunnel":{}})", rejects},
      {R"({"tunnel":[]})", rejects},
      {R"({"tunnel":[true,true]})", rejects},
      {R"({"tunnel":{"on":"yes"}})", rejects},
      {R"({"tunnel":{"on":true},"x":1})", rejects},
      {R"({"tunnel":{"on":true,"on":false}})", rejects},
      {R"("forget")", rejects},
      {R"({"forget":{}})", rejects},
      {R"({"forget":{"udid":null}})", rejects},
      {R"({"forget":["u","v"]})", rejects},
      {R"({"forget":{"udid":"u","x":{"y":1,"y":2}}})", rejects},
  };
  // Each case is checked on its own, so one bad line does not hide later ones.
  for (const auto& c : cases) {
    expect_reads(c, parse_request(c.line));
  }
}

TEST(RequestJson, WritesWhatTheEngineReadsAndRefusesTextThatIsNotUtf8) {
  const std::pair<ControlRequest, const char*> cases[] = {
      {ControlRequest{ControlRequest::Status{}}, R"("status")"},
      {ControlRequest{ControlRequest::Tunnel{true}}, R"({"tunnel":{"on":true}})"},
      {ControlRequest{ControlRequest::Tunnel{false}}, R"({"tunnel":{"on":false}})"},
      {ControlRequest{ControlRequest::Forget{"00008030-\xC3\xA9\x01"}}, "{\"forget\":{\"udid\":\"00008030-\xC3\xA9\\u0001\"}}"},
      {ControlRequest{ControlRequest::FixRouting{}}, R"("fixRouting")"},
      {ControlRequest{ControlRequest::Events{}}, R"("events")"},
  };
  for (const auto& [request, line] : cases) {
    SCOPED_TRACE(line);
    // value() throws if writing failed, which turns an unexpected refusal into a test failure.
    EXPECT_EQ(request_json(request).value(), line);
    EXPECT_EQ(parse_request(line).value(), request);
  }
  // Unlike event_json, which swaps in U+FFFD, request_json refuses a lone 0xFF byte and returns an
  // error instead of a line.
  const auto refused = request_json(ControlRequest{ControlRequest::Forget{"\xFF"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the request holds text that is not UTF-8");
}

// The warning reader takes the keyed and the positional form and skips extra keys, such as network
// in the phoneLinkDisabled record.
TEST(ParseWarning, ReadsWhatTheSnapshotWrites) {
  const std::optional<Warning> rejects;
  const Line<Warning> cases[] = {
      {R"({"phoneIsPrimary":{"name":"Ann"}})", Warning{Warning::PhoneIsPrimary{"Ann"}}},
      {R"({"phoneAboveNetwork":{"phone_service":"iPhone USB","network":"Wi-Fi"}})",
       Warning{Warning::PhoneAboveNetwork{"iPhone USB", "Wi-Fi"}}},
      {R"({"phoneLinkDisabled":{"network":"x","phone_service":"iPhone USB","name":"an iPhone"}})",
       Warning{Warning::PhoneLinkDisabled{"iPhone USB", "an iPhone"}}},
      {R"({"phoneLinkDisabled":["iPhone USB","an iPhone"]})", Warning{Warning::PhoneLinkDisabled{"iPhone USB", "an iPhone"}}},
      {R"("phoneIsPrimary")", rejects},
      {R"({"phoneIsPrimary":{}})", rejects},
      {R"({"phoneIsPrimary":{"name":7}})", rejects},
      {R"({"phoneAboveNetwork":{"phone_service":"P"}})", rejects},
      {R"({"phoneOnFire":{"name":"Ann"}})", rejects},
      {R"([])", rejects},
  };
  for (const auto& c : cases) {
    expect_reads(c, parse_warning(c.line));
  }
}

// Wraps inner in depth copies of open and close; for example, nested(2, "[", "", "]") gives
// "[[]]".
std::string nested(std::size_t depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) {
    text += open;
  }
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) {
    text += close;
  }
  return text;
}

// Each bomb must be rejected by both readers without crashing, whether it is unclosed, closed,
// object-nested, or nested only inside a value that would otherwise be skipped.
TEST(ParseLine, RejectsDeepNestingWithoutRecursing) {
  const std::string bombs[] = {
      std::string(1'000'000, '['),
      nested(200'000, "[", "", "]"),
      nested(200'000, R"({"a":)", "1", "}"),
      R"({"forget":{"udid":"u","x":)" + nested(100, "[", "", "]") + "}}",
  };
  for (const std::string& bomb : bombs) {
    EXPECT_FALSE(parse_request(bomb).has_value());
    EXPECT_FALSE(parse_event(bomb).has_value());
  }
  // A skipped value nested well within the limit is still fine.
  EXPECT_TRUE(parse_request(R"({"forget":{"udid":"u","x":)" + nested(40, "[", "", "]") + "}}").has_value());
  // The bound counts every open array and object, 64 at most, and nothing inside a text.
  EXPECT_TRUE(parse_request(R"({"forget":{"udid":"u","x":)" + nested(62, "[", "", "]") + "}}").has_value());
  // The forget wrapper already opens two objects, so 62 arrays make 64 open levels and pass, while
  // 63 make 65 and fail.
  EXPECT_FALSE(parse_request(R"({"forget":{"udid":"u","x":)" + nested(63, "[", "", "]") + "}}").has_value());
  // Brackets inside a string do not count toward the depth: 100 of them after an escaped quote
  // still read back as the udid text.
  const std::string brackets(100, '[');
  const auto in_text = parse_request(R"({"forget":{"udid":"\")" + brackets + R"("}})");
  ASSERT_TRUE(in_text.has_value());
  EXPECT_EQ(std::get<ControlRequest::Forget>(in_text->value).udid, "\"" + brackets);
}

// ---------------------------------------------------------------------------------------------
// Round trip

// Deterministic values covering every variant, optional fields on and off, and texts full of
// characters that need escaping.
class EventGenerator {
 public:
  // One of seven variants is chosen; the default branch takes value 6.
  Event event() {
    switch (below(7)) {
      case 0:
        // C++ leaves the order of the two text() calls unspecified, so which draw becomes the udid
        // can differ between compilers; the round trip holds either way.
        return seen(text(), text());
      case 1:
        return forgotten(text());
      case 2:
        return tunnel_set(coin());
      case 3: {
        // Between zero and three links, so the empty list is covered too.
        std::vector<Link> observed(below(4));
        for (Link& link : observed) {
          link = any_link();
        }
        return links(std::move(observed));
      }
      case 4:
        return routing(any_routing());
      case 5:
        return tunnel_changed(any_tunnel());
      default:
        return listener_failed(port(), maybe_text());
    }
  }

 private:
  // Reduces the next generator output into [0, n); n must not be zero.
  std::size_t below(std::size_t n) { return random_() % n; }
  bool coin() { return below(2) == 1; }

  // Zero to nine pieces, so the empty string comes up too. About one piece in twenty is a raw NUL
  // byte instead. The pieces are characters that need escaping, JSON punctuation, the word null
  // and multi-byte UTF-8. Every piece is valid UTF-8, since invalid bytes would be written as
  // U+FFFD and could not read back equal.
  std::string text() {
    static const char* const pieces[] = {"a", "Z", "0", " ", "-", ".", "\"", "\\", "/", "\b", "\f", "\n",
                                         "\r", "\t", "\x01", "\x1f", "\x7f", "é", "’", "📱", "\u2028",
                                         "{", "}", "[", "]", ":", ",", "null"};
    std::string out;
    for (std::size_t n = below(10); n > 0; --n) {
      if (below(20) == 0) {
        out += '\0';
      } else {
        out += pieces[below(std::size(pieces))];
      }
    }
    return out;
  }
  std::optional<std::string> maybe_text() {
    if (coin()) {
      return text();
    }
    return std::nullopt;
  }
  // Half the draws take a boundary port and the rest are uniform. below(65536) never exceeds
  // 65535, so the cast keeps the value intact.
  std::uint16_t port() {
    static const std::uint16_t edges[] = {0, 1, 7701, 65534, 65535};
    if (coin()) {
      return edges[below(std::size(edges))];
    }
    return static_cast<std::uint16_t>(below(65536));
  }
  Link any_link() {
    // Members of a braced initializer are evaluated in order, so the random draws happen in a
    // fixed order and the sequence repeats exactly.
    Link out{.udid = text(), .interface = maybe_text(), .ipv4 = maybe_text(), .resolver = maybe_text()};
    if (coin()) {
      // Draws an underlying value from 0 to 2, one per block reason used in the written cases
      // above.
      out.blocked = static_cast<BlockReason>(below(3));
    }
    return out;
  }
  Routing any_routing() {
    Routing out;
    for (std::size_t n = below(4); n > 0; --n) {
      // Braced members are evaluated in order here too, so each service takes its five draws in a
      // fixed sequence.
      out.order.push_back({.name = text(), .interface = maybe_text(), .isPhone = coin(),
                           .enabled = coin(), .disabledUnlessNeeded = coin()});
    }
    out.primaryInterface = maybe_text();
    return out;
  }
  // Covers all five tunnel statuses, with random text for the two that carry data.
  TunnelStatus any_tunnel() {
    switch (below(5)) {
      case 0:
        return {TunnelStatus::Off{}};
      case 1:
        return {TunnelStatus::Provisioning{}};
      case 2:
        return {TunnelStatus::Connecting{}};
      case 3:
        return {TunnelStatus::Online{text()}};
      default:
        return {TunnelStatus::Failed{text()}};
    }
  }

  // A fixed seed makes every run generate the same 5000 events, so a failure reproduces exactly.
  std::mt19937 random_{20240611};
};

// ASSERT stops at the first failing event, and the trace shows its line. The written line must
// hold no raw newline, so one event stays on one line. It is read back with "\r\n" appended, which
// also checks that trailing white space is accepted.
TEST(EventJson, EverythingWrittenReadsBackEqual) {
  EventGenerator generate;
  for (int i = 0; i < 5000; ++i) {
    const Event event = generate.event();
    const std::string line = event_json(event);
    SCOPED_TRACE(line);
    ASSERT_EQ(line.find('\n'), std::string::npos);
    const Result<Event> back = parse_event(line + "\r\n");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(*back, event);
  }
}

}  // namespace
}  // namespace lanternquill::state
