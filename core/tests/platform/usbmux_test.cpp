/*
 * These tests drive `device_name` against a scripted fake usbmuxd on a socket in a temp directory,
 * and check both what it answers and the exact frames it writes. A name takes two connections: one
 * sends ListDevices and picks the DeviceID whose normalized serial matches the udid, then a second
 * sends Connect for that ID and speaks lockdownd (QueryType, then GetValue for DeviceName). usbmux
 * frames carry a 16-byte little-endian header; lockdownd frames carry a 4-byte big-endian length.
 * Failures come back as error texts, checked word for word through `error_text`.
 */
#include "platform/usbmux/usbmux.hpp"

#include "os/os.hpp"
#include "platform/plist/plist.hpp"

#include "platform/binary_plist.hpp"
#include "platform/fake_usbmuxd.hpp"
#include "platform/result_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace lanternquill::platform::usbmux {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using testing::close_connection;
using testing::error_text;
using testing::FakeUsbmuxd;
using testing::lockdown_frame;
using testing::read_lockdown;
using testing::read_usbmux;
using testing::send;
using testing::send_in_pieces;
using testing::Step;
using testing::trickle;
using testing::usbmux_frame;

constexpr const char* udid = "00008030-001A2B3C4D5E6F70";

std::string xml(const Dictionary& dictionary) { return plist::write_xml(dictionary).value(); }

Value device(Value id, std::string serial) {
  return Dictionary{{"DeviceID", std::move(id)},
                    {"Properties", Dictionary{{"SerialNumber", std::move(serial)}}}};
}

// What usbmuxd answers to ListDevices when the phone is attached.
Dictionary listing(Array devices) { return Dictionary{{"DeviceList", std::move(devices)}}; }
// Device 3 has a serial that never matches. Device 7's serial is lowercase and has no hyphen, so
// it matches `udid` only after both sides are normalized; the Connect frame's DeviceID 7 shows
// that this entry was the one chosen.
const Dictionary attached = listing(
    {device(3, "FFFFFFFF0000000000000000"), device(7, "00008030001a2b3c4d5e6f70")});

// One connection: read a single usbmux request and answer it with `reply`. With the attached
// listing, this covers the ListDevices step.
std::vector<Step> list_script(const Dictionary& reply) {
  return {read_usbmux(), send(usbmux_frame(xml(reply)))};
}

// The second connection in full: the Connect result, then a reply to QueryType, then `named` as
// the GetValue reply. Each reply follows the read of its own request.
std::vector<Step> naming_script(const Dictionary& connected, const Dictionary& named) {
  return {read_usbmux(),   send(usbmux_frame(xml(connected))),
          read_lockdown(), send(lockdown_frame(xml(Dictionary{{"Type", "com.apple.mobile.lockdown"}}))),
          read_lockdown(), send(lockdown_frame(xml(named)))};
}

// Each test gets a fresh socket path inside its own temporary directory, so the fakes of different
// tests never share a socket.
class Usbmuxd : public ::testing::Test {
 protected:
  std::filesystem::path socket() const { return dir_.path() / "usbmuxd"; }

  testing::TempDir dir_;
};

TEST(NormalizeSerial, DropsHyphensAndRaisesAsciiLetters) {
  EXPECT_EQ(normalize_serial("00008030-001a2B3c"), "00008030001A2B3C");
  // With every character a hyphen, nothing is left.
  EXPECT_EQ(normalize_serial("--"), "");
  EXPECT_EQ(normalize_serial("\xC3\xA9z"), "\xC3\xA9Z");  // only ASCII letters change
}

TEST_F(Usbmuxd, NamesThePhoneWithExactFramesOnTwoConnections) {
  FakeUsbmuxd fake(socket(), {list_script(attached),
                              naming_script(Dictionary{{"MessageType", "Result"}, {"Number", 0}},
                                            Dictionary{{"Key", "DeviceName"},
                                                       {"Value", "Ada's iPhone"}})});
  // `finish` returns every connection the fake accepted, in order, with the frames it read on
  // each.
  EXPECT_EQ(device_name(udid, socket()).value(), "Ada's iPhone");
  const auto connections = fake.finish();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].frames,
            std::vector<std::string>{usbmux_frame(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                "<plist version=\"1.0\">\n"
                "<dict>\n"
                "\t<key>ClientVersionString</key>\n"
                "\t<string>lanternquill</string>\n"
                "\t<key>ProgName</key>\n"
                "\t<string>lanternquill</string>\n"
                "\t<key>MessageType</key>\n"
                "\t<string>ListDevices</string>\n"
                "</dict>\n"
                "</plist>\n")});
  // The listing connection is closed before the Connect connection is opened.
  EXPECT_TRUE(connections[1].previous_closed);
  // The header by hand once: length, version 1, type 8 (property list), tag 1, little-endian.
  const std::string connect = xml(Dictionary{{"ClientVersionString", "lanternquill"},
                                             {"ProgName", "lanternquill"},
                                             {"MessageType", "Connect"},
                                             {"DeviceID", 7},
                                             {"PortNumber", 32498}});
  // Worked header: a payload of n bytes gives a length field of n + 16. Below 65536 that is two
  // low bytes, then two zero bytes, then version 1, type 8 and tag 1, each a 32-bit little-endian
  // word.
  const std::size_t length = connect.size() + 16;
  ASSERT_LT(length, 65536u);
  const char low = static_cast<char>(length & 0xFF);
  const char high = static_cast<char>(length >> 8);
  EXPECT_EQ(connections[1].frames,
            (std::vector<std::string>{
                std::string{low, high, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0} + connect,
                lockdown_frame(xml(Dictionary{{"Label", "lanternquill"}, {"Request", "QueryType"}})),
                lockdown_frame(xml(Dictionary{
                    {"Label", "lanternquill"}, {"Request", "GetValue"}, {"Key", "DeviceName"}})),
            }));
  // Big-endian lockdown length, by hand.
  const std::string& query = connections[1].frames[1];
  // The lockdownd prefix counts only the payload, not its own 4 bytes. It is written high byte
  // first, and its top two bytes are zero because the query is short.
  EXPECT_EQ(query.substr(0, 4),
            (std::string{0, 0, static_cast<char>((query.size() - 4) >> 8),
                         static_cast<char>(query.size() - 4)}));
}

// Both replies are binary property lists made by `testing::encode`. The last one arrives in three
// writes of 2, 9 and the remaining bytes, so the 4-byte length prefix itself is split across
// reads.
TEST_F(Usbmuxd, RepliesSplitAcrossReadsAndInBinaryForm) {
  const std::string named =
      lockdown_frame(testing::encode(Dictionary{{"Value", "Binary Phone"}}));
  FakeUsbmuxd fake(socket(),
                   {{read_usbmux(), send(usbmux_frame(testing::encode(attached)))},
                    {read_usbmux(),
                     send(usbmux_frame(testing::encode(Dictionary{{"Number", 0}}))),
                     read_lockdown(), send(lockdown_frame(testing::encode(Dictionary{}))),
                     read_lockdown(),
                     send_in_pieces({named.substr(0, 2), named.substr(2, 9), named.substr(11)})}});
  EXPECT_EQ(device_name(udid, socket()).value(), "Binary Phone");
}

// The shared prefix makes every key look close to the wanted one. A reader that rescans the input,
// or compares each key again from the start, would turn this reply into quadratic work.
TEST_F(Usbmuxd, AReplyOfAHundredThousandKeysIsReadFast) {
  // Built as text: the name comes last, after 100,000 keys that share a long prefix.
  std::string body = "<dict>\n";
  for (int i = 0; i < 100000; ++i) {
    body += "<key>DeviceNameOfSomethingElseEntirely" + std::to_string(i) + "</key><string>x</string>\n";
  }
  body += "<key>Value</key><string>Big Phone</string>\n</dict>\n";
  const std::string reply = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "</plist>\n";
  // The reply must stay under the size limit; otherwise the test would only check the refusal and
  // not the reading speed.
  ASSERT_LT(reply.size(), max_reply_bytes);
  FakeUsbmuxd fake(socket(), {list_script(attached),
                              {read_usbmux(), send(usbmux_frame(xml(Dictionary{{"Number", 0}}))), read_lockdown(),
                               send(lockdown_frame(xml(Dictionary{}))), read_lockdown(), send(lockdown_frame(reply))}});
  const auto started = std::chrono::steady_clock::now();
  // A generous limit for the exchange: reading the reply is what is measured.
  EXPECT_EQ(device_name(udid, socket(), std::chrono::seconds(60)).value(), "Big Phone");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
      << "a generous bound: read in linear time, the reply takes well under a second";
}

// Each byte comes well within the limit of one receive; the whole exchange still ends.
TEST_F(Usbmuxd, AReplyTricklingInIsGivenUpAtTheExchangesDeadline) {
  const std::string named = lockdown_frame(xml(Dictionary{{"Value", "Slow Phone"}}));
  FakeUsbmuxd fake(socket(), {list_script(attached),
                              {read_usbmux(), send(usbmux_frame(xml(Dictionary{{"Number", 0}}))), read_lockdown(),
                               send(lockdown_frame(xml(Dictionary{}))), read_lockdown(),
                               trickle(named, std::chrono::milliseconds(100))}});
  // At 100 ms a byte, the whole frame takes over 10 s to arrive, which is more than ten times the
  // 1000 ms deadline. The failure must therefore come from the deadline on the whole exchange, not
  // from the wait for any single byte.
  ASSERT_GT(named.size() * std::chrono::milliseconds(100), std::chrono::seconds(10));
  const auto name = device_name(udid, socket(), std::chrono::milliseconds(1000));
  EXPECT_EQ(error_text(name), "usbmuxd and the phone did not answer within 1000 ms");
}

// In each case the listing yields no usable DeviceID, so only one connection is made. The last
// three cases show that the first entry whose serial matches decides the result: a bad or missing
// ID there is an error, even when a later entry with the same serial has a good ID.
TEST_F(Usbmuxd, DeviceListsWithoutAUsableMatch) {
  const struct {
    const char* name;
    Dictionary reply;
  } cases[] = {
      {"no device list", Dictionary{}},
      {"device list not an array", Dictionary{{"DeviceList", "none"}}},
      {"empty device list", listing({})},
      {"entries without properties", listing({Dictionary{{"DeviceID", 7}}, Value("x")})},
      {"properties not a dictionary",
       listing({Dictionary{{"DeviceID", 7}, {"Properties", Array{}}}})},
      {"serial not a string",
       listing({Dictionary{{"DeviceID", 7}, {"Properties", Dictionary{{"SerialNumber", 8}}}}})},
      {"other serial", listing({device(7, "00008030-001A2B3C4D5E6F71")})},
      {"id is text, a later entry would do", listing({device("7", udid), device(8, udid)})},
      {"id is negative", listing({device(-1, udid), device(8, udid)})},
      {"id missing",
       listing({Dictionary{{"Properties", Dictionary{{"SerialNumber", udid}}}}, device(8, udid)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUsbmuxd fake(socket(), {list_script(c.reply)});
    EXPECT_EQ(error_text(device_name(udid, socket())),
              "usbmuxd does not list 00008030-001A2B3C4D5E6F70");
    EXPECT_EQ(fake.finish().size(), 1u);  // no second connection
  }
}

// The `frames` count tells how far the second connection got. It is 1 when Connect is refused,
// since only the Connect frame was written. It is 3 when lockdownd answers but gives no usable
// name. A Number given as text is refused just like a non-zero one.
TEST_F(Usbmuxd, ConnectRefusedOrNameMissing) {
  const struct {
    const char* name;
    std::vector<Step> second;
    std::string error;
    std::size_t frames;  // on the second connection
  } cases[] = {
      {"non-zero number", list_script(Dictionary{{"Number", 3}}),
       "usbmuxd refused to connect to 00008030-001A2B3C4D5E6F70's lockdownd", 1},
      {"number as text", list_script(Dictionary{{"Number", "0"}}),
       "usbmuxd refused to connect to 00008030-001A2B3C4D5E6F70's lockdownd", 1},
      {"number missing", list_script(Dictionary{{"MessageType", "Result"}}),
       "usbmuxd refused to connect to 00008030-001A2B3C4D5E6F70's lockdownd", 1},
      {"value missing", naming_script(Dictionary{{"Number", 0}}, Dictionary{{"Key", "DeviceName"}}),
       "00008030-001A2B3C4D5E6F70 did not tell its name", 3},
      {"value not text", naming_script(Dictionary{{"Number", 0}}, Dictionary{{"Value", 12}}),
       "00008030-001A2B3C4D5E6F70 did not tell its name", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUsbmuxd fake(socket(), {list_script(attached), c.second});
    EXPECT_EQ(error_text(device_name(udid, socket())), c.error);
    const auto connections = fake.finish();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[1].frames.size(), c.frames);
  }
}

// The usbmux length counts its own 16-byte header. So 0xFFFFFFFF announces 4294967295 − 16 =
// 4294967279 payload bytes, and that is over the 16 MiB cap. A length of 16 or less gives an empty
// payload, which fails in the XML parser. In the first case only the presence of an error is
// checked, since the empty expected text matches any error.
TEST_F(Usbmuxd, BrokenRepliesEndTheCallWithAnError) {
  const std::string header = usbmux_frame(xml(attached)).substr(0, 16);
  const std::string absurd = "\xFF\xFF\xFF\xFF" + header.substr(4);
  const std::string connected = usbmux_frame(xml(Dictionary{{"Number", 0}}));
  const struct {
    const char* name;
    std::vector<Step> script;
    std::string error;
  } cases[] = {
      {"closed before reading", {close_connection()}, ""},
      {"closed mid-header", {read_usbmux(), send(header.substr(0, 10)), close_connection()},
       "the connection closed before the whole reply arrived"},
      {"closed mid-payload",
       {read_usbmux(), send(usbmux_frame(xml(attached)).substr(0, 40)), close_connection()},
       "the connection closed before the whole reply arrived"},
      {"absurd length", {read_usbmux(), send(absurd)},
       "usbmuxd announced a reply of 4294967279 bytes; replies over 16 MiB are refused"},
      {"length of the header alone", {read_usbmux(), send(usbmux_frame("").substr(0, 16))},
       "XML property list: the input is empty"},
      {"length below the header", {read_usbmux(), send(std::string("\x05\0\0\0", 4) + header.substr(4))},
       "XML property list: the input is empty"},
      {"top value not a dictionary",
       {read_usbmux(), send(usbmux_frame(plist::write_xml(Array{}).value()))},
       "not a plist dictionary"},
      {"not a property list", {read_usbmux(), send(usbmux_frame("garbage"))},
       "XML property list: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUsbmuxd fake(socket(), {c.script});
    const auto text = error_text(device_name(udid, socket()));
    EXPECT_NE(text, "(no error)");
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
  // The same limit on lockdownd's length.
  FakeUsbmuxd fake(socket(), {list_script(attached),
                              {read_usbmux(), send(connected), read_lockdown(),
                               send("\xFF\xFF\xFF\xFF")}});
  // The lockdownd length has no header to subtract, so the full 4294967295 is reported.
  EXPECT_EQ(error_text(device_name(udid, socket())),
            "lockdownd announced a reply of 4294967295 bytes; replies over 16 MiB are refused");
}

// `device_name` passes on the errno text from connecting to the socket. `phone_name` turns the
// same failure into no name at all.
TEST_F(Usbmuxd, MissingSocketGivesTheSystemErrorAndNoName) {
  EXPECT_EQ(error_text(device_name(udid, socket())), "No such file or directory (os error 2)");
  EXPECT_EQ(phone_name(udid, socket()), std::nullopt);
}

// A udid starting with "dev-" is named from the rest of the udid, with no socket involved. Plain
// "dev" lacks the hyphen, so it goes to the missing socket and gets no name.
TEST(PhoneName, DevelopmentLinksAreNamedWithoutAnySocket) {
  const std::filesystem::path nowhere = "/nonexistent/usbmuxd";
  EXPECT_EQ(phone_name("dev-en7", nowhere), "Dev link (en7)");
  EXPECT_EQ(phone_name("dev-", nowhere), "Dev link ()");
  EXPECT_EQ(phone_name("dev", nowhere), std::nullopt);
}

// The peer end is closed before any write, so sending fails with EPIPE. The test only passes if
// that failure comes back as an error value rather than as a SIGPIPE that ends the process.
TEST(UsbmuxExchange, APeerThatHasGoneAwayGivesAnErrorNotASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  const os::Fd socket(pair[0]);
  EXPECT_EQ(error_text(usbmux_exchange(socket.get(), {{"MessageType", "ListDevices"}})),
            "Broken pipe (os error 32)");
  EXPECT_EQ(error_text(lockdown_exchange(socket.get(), {{"Request", "QueryType"}})),
            "Broken pipe (os error 32)");
}

// The peer stays open, so a broken pipe cannot be the cause. The request fails while it is being
// written to XML, because XML cannot hold U+0001.
TEST(UsbmuxExchange, RefusesARequestThatCannotBeWritten) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const os::Fd socket(pair[0]);
  const os::Fd peer(pair[1]);
  EXPECT_EQ(error_text(usbmux_exchange(socket.get(), {{"MessageType", "\x01"}})),
            "an XML property list cannot hold the character U+0001");
}

// The top value must be a dictionary; other values and empty input give errors. Input built by
// `testing::encode` is accepted alongside XML.
TEST(PlistDictionary, NeedsADictionaryOnTop) {
  EXPECT_EQ(plist_dictionary(testing::encode(Dictionary{{"a", 1}})).value(),
            (Dictionary{{"a", 1}}));
  EXPECT_EQ(error_text(plist_dictionary(testing::encode(Value("text")))), "not a plist dictionary");
  EXPECT_EQ(error_text(plist_dictionary("")), "XML property list: the input is empty");
}

}  // namespace
}  // namespace lanternquill::platform::usbmux
