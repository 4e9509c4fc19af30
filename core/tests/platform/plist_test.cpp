/*
 * Tests the property-list value model and its two encodings, XML text and the binary form. Values
 * are built from Integer, Dictionary, Array, Data, Date and plain literals, written with write_xml
 * or write_binary (or write with a Form), and read back with read_xml, read_binary, or read, which
 * picks the form by its signature. Each read or write returns a result whose failure message
 * error_text yields, and most refusal tests only check that the message contains an expected
 * piece. Binary inputs come from the testing BinaryPlist builder and from copies of its bytes
 * patched at chosen positions.
 */
#include "platform/plist/plist.hpp"

#include "platform/binary_plist.hpp"
#include "platform/result_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace lanternquill::platform::plist {
namespace {

using testing::error_text;

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t min_i64 = std::numeric_limits<std::int64_t>::min();

// Wraps a body in the declaration, doctype and <plist> element that write_xml emits, so expected
// output and reader input share one frame; the body supplies its own trailing newline because the
// closing tag follows it directly.
std::string document(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         std::string(body) + "</plist>\n";
}

// Integers compare by numeric value, not by bit pattern: -1 and the unsigned maximum differ, while
// 5 built signed and 5 built unsigned are equal. to_signed and to_unsigned return nullopt when the
// value does not fit the asked type, and to_string prints both extremes in full.
TEST(PlistValue, IntegersKeepTheirSign) {
  EXPECT_NE(Integer(-1), Integer(max_u64));
  EXPECT_EQ(Integer(-1).to_signed(), -1);
  EXPECT_EQ(Integer(-1).to_unsigned(), std::nullopt);
  EXPECT_EQ(Integer(max_u64).to_signed(), std::nullopt);
  EXPECT_EQ(Integer(max_u64).to_unsigned(), max_u64);
  EXPECT_EQ(Integer(5), Integer(5u));
  EXPECT_EQ(Integer(min_i64).to_string(), "-9223372036854775808");
  EXPECT_EQ(Integer(max_u64).to_string(), "18446744073709551615");
}

// set appends a new key but replaces an existing key's value where it stands, so "b" stays first
// after becoming 2; erase reports whether it removed anything, and find returns a null pointer for
// a missing key.
TEST(PlistValue, DictionaryKeepsInsertionOrderAndReplacesInPlace) {
  Dictionary dictionary{{"b", 1}, {"a", "x"}};
  dictionary.set("c", true);
  dictionary.set("b", 2);
  std::vector<std::string> keys;
  for (const auto& entry : dictionary) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*dictionary.find("b"), Value(2));
  EXPECT_TRUE(dictionary.erase("a"));
  EXPECT_FALSE(dictionary.erase("a"));
  EXPECT_EQ(dictionary.find("a"), nullptr);
  // Order is part of equality.
  EXPECT_NE((Dictionary{{"a", 1}, {"b", 2}}), (Dictionary{{"b", 2}, {"a", 1}}));
}

// One value of each type fixes the exact text: a tab per nesting level, <array/> and <dict/> for
// empty containers, &, < and > escaped while quotes and tabs stay literal, a carriage return
// written as a character reference, Date{0} printed as the start of 2001, and data as base64.
TEST(PlistXmlWriter, WritesTheStandardDocument) {
  const Value value = Dictionary{
      {"ClientVersionString", "lanternquill"},
      {"Nested", Dictionary{{"List", Array{1, -2, "three", Array{}}}, {"Empty", Dictionary{}}}},
      {"Escapes", "a & b < c > d \"e\" 'f'\ttab\r"},
      {"Big", Integer(max_u64)},
      {"Small", Integer(min_i64)},
      {"Real", 0.1},
      {"Yes", true},
      {"No", false},
      {"When", Date{0}},
      {"Bytes", Data{0, 1, 2, 0xFF}},
  };
  const auto written = write_xml(value);
  ASSERT_TRUE(written) << error_text(written);
  EXPECT_EQ(*written, document("<dict>\n"
                               "\t<key>ClientVersionString</key>\n"
                               "\t<string>lanternquill</string>\n"
                               "\t<key>Nested</key>\n"
                               "\t<dict>\n"
                               "\t\t<key>List</key>\n"
                               "\t\t<array>\n"
                               "\t\t\t<integer>1</integer>\n"
                               "\t\t\t<integer>-2</integer>\n"
                               "\t\t\t<string>three</string>\n"
                               "\t\t\t<array/>\n"
                               "\t\t</array>\n"
                               "\t\t<key>Empty</key>\n"
                               "\t\t<dict/>\n"
                               "\t</dict>\n"
                               "\t<key>Escapes</key>\n"
                               "\t<string>a &amp; b &lt; c &gt; d \"e\" 'f'\ttab&#13;</string>\n"
                               "\t<key>Big</key>\n"
                               "\t<integer>18446744073709551615</integer>\n"
                               "\t<key>Small</key>\n"
                               "\t<integer>-9223372036854775808</integer>\n"
                               "\t<key>Real</key>\n"
                               "\t<real>0.1</real>\n"
                               "\t<key>Yes</key>\n"
                               "\t<true/>\n"
                               "\t<key>No</key>\n"
                               "\t<false/>\n"
                               "\t<key>When</key>\n"
                               "\t<date>2001-01-01T00:00:00Z</date>\n"
                               "\t<key>Bytes</key>\n"
                               "\t<data>AAEC/w==</data>\n"
                               "</dict>\n"));
  // Reading the written text back must give an equal value, key order included, so the reader must
  // undo every escape the writer makes.
  const auto back = read_xml(*written);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, value);
}

// A top value that is not a container is written unindented, straight inside <plist>.
TEST(PlistXmlWriter, TopValueOfAnyTypeSitsAtTheLeftMargin) {
  EXPECT_EQ(write_xml(Value("x")).value(), document("<string>x</string>\n"));
}

// Control characters, NUL, U+FFFE, invalid UTF-8 and encoded surrogates are refused wherever they
// sit, in keys or deep inside nested values, and the message names the offending character in U+
// form; in the deep row 0x7F passes and only 0x08 is named. A date is refused unless it is a whole
// number of seconds, so a fraction or NaN fails.
TEST(PlistXmlWriter, RefusesWhatXmlCannotCarry) {
  struct Case {
    const char* name;
    Value value;
    std::string error;
  };
  const Case cases[] = {
      {"control character", "a\x01", "an XML property list cannot hold the character U+0001"},
      {"NUL", std::string("a\0b", 3), "an XML property list cannot hold the character U+0000"},
      {"U+FFFE", "\xEF\xBF\xBE", "an XML property list cannot hold the character U+FFFE"},
      {"invalid UTF-8", "\xFF",
       "an XML property list cannot hold text that is not valid UTF-8"},
      {"encoded surrogate", "\xED\xA0\x80",
       "an XML property list cannot hold text that is not valid UTF-8"},
      {"in a key", Dictionary{{"k\x1F", 1}},
       "an XML property list cannot hold the character U+001F"},
      {"deep inside", Array{Array{Dictionary{{"k", "\x7F\x08"}}}},
       "an XML property list cannot hold the character U+0008"},
      {"date with a fraction", Date{0.5},
       "an XML property list cannot hold the date 0.5 (seconds since 2001)"},
      {"date that is not a number", Date{std::nan("")},
       "an XML property list cannot hold the date nan (seconds since 2001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(write_xml(c.value)), c.error);
  }
}

// What XML reads give; a missing value means an error containing `error`.
struct XmlCase {
  const char* name;
  std::string body;  // inside <plist>
  std::optional<Value> value;
  std::string error = {};
};

// Rows show the reader's rules: integers allow surrounding blanks and a plus sign, span the signed
// minimum to the unsigned maximum and read -0 as 0; reals accept infinity and nan but not
// overflow; entities, character references and CDATA are expanded; blank string content is kept;
// dictionaries refuse repeated keys, keys without values, values without keys and loose text;
// <plist> must hold exactly one value.
TEST(PlistXmlReader, ReadsValuesStrictly) {
  const XmlCase cases[] = {
      {"integer", "<integer>42</integer>", Value(42)},
      {"integer with blanks and plus", "<integer>\n +7 </integer>", Value(7)},
      {"integer maximum", "<integer>18446744073709551615</integer>", Value(Integer(max_u64))},
      {"integer minimum", "<integer>-9223372036854775808</integer>", Value(Integer(min_i64))},
      {"minus one is not the maximum", "<integer>-1</integer>", Value(-1)},
      {"minus zero", "<integer>-0</integer>", Value(0)},
      {"integer above the range", "<integer>18446744073709551616</integer>", std::nullopt,
       "<integer> does not hold a valid value: \"18446744073709551616\""},
      {"integer below the range", "<integer>-9223372036854775809</integer>", std::nullopt,
       "<integer> does not hold a valid value"},
      {"integer of letters", "<integer>abc</integer>", std::nullopt,
       "XML property list: <integer> does not hold a valid value: \"abc\""},
      {"empty integer", "<integer></integer>", std::nullopt, "does not hold a valid value"},
      {"integer with a fraction", "<integer>1.5</integer>", std::nullopt,
       "does not hold a valid value"},
      {"real", "<real>-2.5e3</real>", Value(-2500.0)},
      {"real infinity", "<real>+infinity</real>", Value(std::numeric_limits<double>::infinity())},
      {"real nan", "<real>nan</real>", Value(std::nan(""))},
      {"real out of range", "<real>1e400</real>", std::nullopt, "does not hold a valid value"},
      {"real of letters", "<real>one</real>", std::nullopt, "does not hold a valid value"},
      {"entities", "<string>a &amp; b &lt;c&gt; &quot;&apos; &#x263A;&#65;</string>",
       Value("a & b <c> \"' \xE2\x98\xBA" "A")},
      {"CDATA", "<string>x<![CDATA[<not> & a tag]]>y</string>", Value("x<not> & a tagy")},
      {"blank string kept", "<string>  \n </string>", Value("  \n ")},
      {"empty string", "<string/>", Value("")},
      {"carriage return reference", "<string>a&#13;b</string>", Value("a\rb")},
      {"string holding an element", "<string>a<b/></string>", std::nullopt,
       "<string> holds an element"},
      {"booleans", "<array><true/><false/></array>", Value(Array{true, false})},
      {"boolean with content", "<true>yes</true>", std::nullopt, "<true> must be empty"},
      {"date", "<date>2024-02-29T23:59:58Z</date>", Value(Date{730943998})},
      {"date before 2001", "<date>1970-01-01T00:00:00Z</date>", Value(Date{-978307200})},
      {"impossible date", "<date>2023-02-29T00:00:00Z</date>", std::nullopt,
       "<date> does not hold a valid value"},
      {"data", "<data>\n\tAAEC\n\t/w==\n</data>", Value(Data{0, 1, 2, 0xFF})},
      {"bad base64", "<data>AA=C</data>", std::nullopt, "<data> does not hold a valid value"},
      {"dictionary", "<dict><key>a &amp; b</key><integer>1</integer><key></key><dict/></dict>",
       Value(Dictionary{{"a & b", 1}, {"", Dictionary{}}})},
      {"key without value", "<dict><key>a</key></dict>", std::nullopt,
       "the key \"a\" has no value"},
      {"value without key", "<dict><string>a</string></dict>", std::nullopt,
       "expected <key> in <dict>, found <string>"},
      {"duplicate key", "<dict><key>a</key><true/><key>a</key><false/></dict>", std::nullopt,
       "the key \"a\" appears twice"},
      {"text in a dictionary", "<dict>loose<key>a</key><true/></dict>", std::nullopt,
       "text outside any value in <dict>"},
      {"unknown element", "<set/>", std::nullopt, "unexpected element <set>"},
      {"key outside a dictionary", "<key>a</key>", std::nullopt, "unexpected element <key>"},
      {"no value", "", std::nullopt, "<plist> must hold exactly one value, not 0"},
      {"two values", "<true/><false/>", std::nullopt,
       "<plist> must hold exactly one value, not 2"},
      {"array top", "<array><string>a</string><integer>1</integer></array>",
       Value(Array{"a", 1})},
      {"malformed", "<dict><key>a</dict>", std::nullopt, "XML property list: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_xml(document(c.body));
    // A row with a value must read equal to it; a row without one only needs its error piece
    // somewhere in the message, so pieces can stay short.
    if (c.value) {
      ASSERT_TRUE(read) << error_text(read);
      EXPECT_EQ(*read, *c.value);
    } else {
      EXPECT_NE(error_text(read).find(c.error), std::string::npos) << error_text(read);
    }
  }
}

// Faults of the document as a whole rather than of one value: no bytes, only blanks, a root other
// than <plist>, an embedded NUL and nesting past max_depth.
TEST(PlistXmlReader, RefusesBrokenDocuments) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // max_depth + 1 nested arrays, one level more than the reader allows.
  std::string deep = "<plist>";
  for (int i = 0; i < max_depth + 1; ++i) deep += "<array>";
  for (int i = 0; i < max_depth + 1; ++i) deep += "</array>";
  deep += "</plist>";
  // The NUL row passes the length 34 so the std::string keeps the embedded NUL and the bytes after
  // it.
  const Case cases[] = {
      {"empty input", "", "XML property list: the input is empty"},
      {"only blanks", " \n", "XML property list: No document element found at byte"},
      {"root is not plist", "<dict/>", "the document must have one <plist> root element"},
      {"NUL byte", std::string("<plist><string>a\0</string></plist>", 34),
       "XML property list: the input holds a NUL byte"},
      {"too deep", deep, "values nest deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = error_text(read_xml(c.text));
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

// The declaration and doctype are optional: a bare <plist> root reads.
TEST(PlistXmlReader, AcceptsADocumentWithoutDeclarationOrDoctype) {
  const auto read = read_xml("<plist><dict><key>Value</key><string>Phone</string></dict></plist>");
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(*read, Value(Dictionary{{"Value", "Phone"}}));
}

using testing::BinaryPlist;

// Same shape as XmlCase, with the input given as a BinaryPlist to be turned into bytes.
struct BinaryCase {
  const char* name;
  BinaryPlist plist;
  std::optional<Value> value;
  std::string error = {};
};

// Integer width decides the sign: 1-, 2- and 4-byte integers read as unsigned, 8-byte ones as
// signed, and 16-byte ones only when the value fits between the signed minimum and the unsigned
// maximum; wider integers and the null, uid and set markers are refused. ASCII strings must stay
// below 0x80, UTF-16 surrogates must pair, dictionaries keep key order and refuse non-string or
// repeated keys, and one object may be referenced several times.
TEST(PlistBinaryReader, ReadsEveryTypeWithTheSignRulesOfTheFormat) {
  using namespace testing;
  // Eight 0xFF bytes and eight zero bytes, halves for the sixteen-byte integer rows.
  const std::string ff8(8, '\xFF');
  const std::string zero8(8, '\0');
  const BinaryCase cases[] = {
      {"one-byte integer", {{integer(0, 0xFF)}}, Value(255)},
      {"two-byte integer is unsigned", {{integer(1, 0xFFFF)}}, Value(65535)},
      {"four-byte integer is unsigned", {{integer(2, 0xFFFFFFFF)}}, Value(4294967295u)},
      {"eight-byte integer is signed", {{integer(3, max_u64)}}, Value(-1)},
      {"eight-byte minimum", {{integer(3, std::uint64_t{1} << 63)}}, Value(Integer(min_i64))},
      {"sixteen-byte maximum", {{"\x14" + zero8 + ff8}}, Value(Integer(max_u64))},
      {"sixteen-byte negative", {{"\x14" + ff8 + "\x80" + std::string(7, '\0')}},
       Value(Integer(min_i64))},
      {"sixteen-byte above the range", {{"\x14" + big_endian(1, 8) + zero8}}, std::nullopt,
       "the 128-bit integer at byte 8 is out of range"},
      {"sixteen-byte below the range", {{"\x14" + ff8 + zero8}}, std::nullopt,
       "is out of range"},
      {"thirty-two-byte integer", {{"\x15" + std::string(32, '\0')}}, std::nullopt,
       "integer of 2^5 bytes"},
      {"float", {{"\x22" + big_endian(0x3FC00000, 4)}}, Value(1.5)},
      {"double", {{"\x23" + big_endian(0xC004000000000000, 8)}}, Value(-2.5)},
      {"date", {{"\x33" + big_endian(0x41D0000000000000, 8)}}, Value(Date{1073741824.0})},
      {"booleans", {{array({1, 2}), "\x09", "\x08"}}, Value(Array{true, false})},
      {"null", {{std::string(1, '\0')}}, std::nullopt, "unsupported object marker 0x00 at byte 8"},
      {"uid", {{"\x80\x01"}}, std::nullopt, "unsupported object marker 0x80"},
      {"set", {{"\xC0"}}, std::nullopt, "unsupported object marker 0xc0"},
      {"data", {{"\x43" "abc"}}, Value(Data{'a', 'b', 'c'})},
      {"long ASCII string", {{ascii(std::string(20, 'x'))}}, Value(std::string(20, 'x'))},
      {"ASCII string with a high byte", {{ascii("a\x80")}}, std::nullopt,
       "the ASCII string at byte 8 holds a byte above 0x7f"},
      {"UTF-16 string", {{utf16({0x00E9, 0xD83D, 0xDE00})}}, Value("\xC3\xA9\xF0\x9F\x98\x80")},
      {"unpaired surrogate", {{utf16({0xDE00, 0x0041})}}, std::nullopt, "unpaired surrogate"},
      {"dictionary in order",
       {{dict({1, 2, 3, 4}), ascii("b"), ascii("a"), integer(0, 1), ascii("x")}},
       Value(Dictionary{{"b", 1}, {"a", "x"}})},
      {"key that is not a string", {{dict({1, 1}), integer(0, 1)}}, std::nullopt,
       "a key of the dictionary at byte 8 is <integer>, not <string>"},
      {"duplicate key", {{dict({1, 1, 2, 2}), ascii("k"), integer(0, 1)}}, std::nullopt,
       "the key \"k\" appears twice"},
      {"shared objects", {{array({1, 1, 1}), ascii("s")}}, Value(Array{"s", "s", "s"})},
      {"two-byte references", {{array({1}, 2), ascii("s")}, 0, 2}, Value(Array{"s"})},
      {"non-dictionary top", {{ascii("just text")}}, Value("just text")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_binary(c.plist.bytes());
    if (c.value) {
      ASSERT_TRUE(read) << error_text(read);
      EXPECT_EQ(*read, *c.value);
    } else {
      EXPECT_NE(error_text(read).find(c.error), std::string::npos) << error_text(read);
    }
  }
}

// Overwrites bytes of a document, counting from its end when `from_end`.
std::string patched(std::string bytes, std::size_t pos, const std::string& with, bool from_end) {
  // With from_end the position counts back from the end, so pos 8 rewrites the bytes starting 8
  // before the end; exactly with.size() bytes are replaced, so the length never changes and every
  // other offset stays valid.
  bytes.replace(from_end ? bytes.size() - pos : pos, with.size(), with);
  return bytes;
}

// Each row breaks one structural rule and must fail with its message after the binary prefix. Rows
// that patch from the end hit the trailer, where, by the row names, 26, 25, 24, 16 and 8 bytes
// back hold the offset width, reference width, object count, top object and offset-table position;
// rows patching from the start hit byte 11, the offset table, or byte 8, the object.
TEST(PlistBinaryReader, ChecksEveryOffsetCountAndReference) {
  using namespace testing;
  const std::string text = BinaryPlist{{ascii("hi")}}.bytes();  // offsets at 11, trailer at 13
  // An array that refers to itself and two arrays that refer to each other must both be caught as
  // cycles rather than read forever.
  BinaryPlist self{{array({0})}};
  BinaryPlist loop{{array({1}), array({0})}};
  BinaryPlist deep;
  // References reach index max_depth, past what one byte holds, so this plist needs two-byte
  // references.
  deep.ref_width = 2;
  // Each array refers to the next, ending in a string, so the nesting runs past the limit the
  // error names.
  for (int i = 0; i < max_depth; ++i) deep.objects.push_back(array({std::uint64_t(i + 1)}, 2));
  deep.objects.push_back(ascii("bottom"));
  // 40 kB of data referred to 1000 times: 40 MB once expanded.
  const BinaryPlist wide{{marker(0xA, 1000) + std::string(1000, '\x01'),
                          marker(0x4, 40000) + std::string(40000, 'd')}};
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "missing the \"bplist\" signature"},
      {"other version", "bplist01" + std::string(40, '\0'), "unsupported version \"01\""},
      {"too short", "bplist00" + std::string(10, '\0'),
       "too short to hold an object, an offset table and a trailer"},
      {"offset width 0", patched(text, 26, std::string(1, '\0'), true), "offset width 0"},
      {"offset width 9", patched(text, 26, "\x09", true), "offset width 9"},
      {"reference width 0", patched(text, 25, std::string(1, '\0'), true), "reference width 0"},
      {"no objects", patched(text, 24, big_endian(0, 8), true), "holds no objects"},
      {"top outside", patched(text, 16, big_endian(1, 8), true),
       "the top object 1 is not among the 1 objects"},
      {"table beyond the trailer", patched(text, 8, big_endian(1000, 8), true),
       "the offset table does not fit"},
      {"table over the signature", patched(text, 8, big_endian(4, 8), true),
       "the offset table does not fit"},
      {"count larger than the table", patched(text, 24, big_endian(1u << 20, 8), true),
       "the offset table does not fit"},
      {"offset into the table", patched(text, 11, big_endian(11, 2), false),
       "object 0 lies outside the object area"},
      {"offset into the signature", patched(text, 11, big_endian(3, 2), false),
       "object 0 lies outside the object area"},
      {"string past the objects", patched(text, 8, "\x5F\x10\x09", false),
       "the object at byte 8 runs past the object area"},
      {"count that is not an integer", patched(text, 8, "\x5F\x50", false),
       "the count of the object at byte 8 is not a 1 to 8 byte integer"},
      {"negative count", BinaryPlist{{"\x4F\x13" + big_endian(max_u64, 8)}}.bytes(),
       "the count of the object at byte 8 is negative"},
      {"huge count", BinaryPlist{{"\xAF\x13" + big_endian(max_u64 >> 1, 8)}}.bytes(),
       "the object at byte 8 runs past the object area"},
      {"reference outside", BinaryPlist{{array({7})}}.bytes(),
       "reference 7 is not among the 1 objects"},
      {"array containing itself", self.bytes(), "object 0 contains itself"},
      {"reference cycle", loop.bytes(), "object 0 contains itself"},
      {"too deep", deep.bytes(), "values nest deeper than 256 levels"},
      {"expansion bomb", wide.bytes(), "expands to more than 32 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_binary(c.bytes);
    // Every binary error starts with the same prefix, which each expected piece is checked
    // together with.
    EXPECT_NE(error_text(read).find("binary property list: " + c.error), std::string::npos)
        << error_text(read);
  }
}

// read tells the forms apart by the bplist signature alone: "bplist" with nothing after it is
// judged binary and fails as too short, and anything else, even empty input, goes to the XML
// reader.
TEST(PlistRead, ChoosesTheFormByItsSignature) {
  using namespace testing;
  EXPECT_EQ(read(BinaryPlist{{ascii("b")}}.bytes()).value(), Value("b"));
  EXPECT_EQ(read(document("<string>x</string>")).value(), Value("x"));
  EXPECT_EQ(error_text(read("bplist")), "binary property list: too short to hold an object, "
                                        "an offset table and a trailer");
  EXPECT_EQ(error_text(read("")), "XML property list: the input is empty");
}

// The writer emits children before their container, so the top object comes last, and uses the
// narrowest offset and reference widths; write with either Form must give the same bytes as the
// matching direct writer.
TEST(PlistBinaryWriter, WritesChildrenFirstWithTheNarrowestWidths) {
  using namespace testing;
  // Key, value, then the dictionary that refers to them: the top object comes last.
  const BinaryPlist expected{{ascii("a"), integer(0, 1), dict({0, 1})}, 2, 1, 1};
  EXPECT_EQ(write_binary(Dictionary{{"a", 1}}).value(), expected.bytes());
  EXPECT_EQ(write(Dictionary{{"a", 1}}, Form::binary).value(), expected.bytes());
  EXPECT_EQ(write(Dictionary{{"a", 1}}, Form::xml).value(), write_xml(Dictionary{{"a", 1}}).value());
}

// Every value written must be seen as binary, read back equal, and give the same bytes when
// written again, so the output depends only on the value.
TEST(PlistBinaryWriter, EveryValueReadsBackTheSame) {
  Array many;  // more than 256 objects: two-byte references, offsets past 65535
  for (int i = 0; i < 3000; ++i) many.push_back(std::string(30, static_cast<char>('a' + i % 26)));
  Array more;  // more than 65536 objects: four-byte references
  for (int i = 0; i < 70000; ++i) more.push_back(i);
  struct Case {
    const char* name;
    Value value;
  };
  // Rows cover integers on both sides of each width boundary, text and dates that XML refuses,
  // empty, short and long strings including non-ASCII, signed zero and NaN, empty and 300-byte
  // data, empty nested containers, object counts that force wider references, and a non-dictionary
  // top.
  const Case cases[] = {
      {"integers at every width",
       Array{0, 255, 256, 65535, 65536, 4294967295u, 4294967296u, INT64_MAX, Integer(std::uint64_t{1} << 63),
             Integer(max_u64), -1, Integer(min_i64)}},
      {"what XML cannot carry", Dictionary{{"bell", "a\x07" "b"}, {"nul", std::string("a\0b", 3)},
                                             {"when", Date{12.25}}, {"never", Date{std::nan("")}}}},
      {"texts", Array{"", "plain", std::string(15, 'x'), "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80 and more",
                      "\xEF\xBF\xBF"}},
      {"reals and flags", Array{0.0, -0.0, 1.5, std::numeric_limits<double>::infinity(), std::nan(""), true, false}},
      {"data", Array{Data{}, Data{0, 1, 2, 255}, Data(300, 7)}},
      {"nesting", Dictionary{{"empty", Dictionary{}}, {"list", Array{Array{}, Dictionary{{"k", "v"}}}}}},
      {"many objects", many},
      {"very many objects", more},
      {"top value that is not a dictionary", "top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = write_binary(c.value);
    ASSERT_TRUE(written) << error_text(written);
    EXPECT_EQ(form_of(*written), Form::binary);
    const auto back = read_binary(*written);
    ASSERT_TRUE(back) << error_text(back);
    EXPECT_EQ(*back, c.value);
    // Writing the read-back value must repeat the first output byte for byte.
    EXPECT_EQ(write_binary(*back).value(), *written);
  }
}

// Invalid UTF-8 is refused in values and keys alike; a lone lead byte or a 0xFF byte is enough.
TEST(PlistBinaryWriter, RefusesTextThatIsNotUtf8) {
  EXPECT_EQ(error_text(write_binary(Dictionary{{"k", "\xC3"}})),
            "a binary property list cannot hold text that is not valid UTF-8");
  EXPECT_EQ(error_text(write_binary(Dictionary{{"\xFF", 1}})),
            "a binary property list cannot hold text that is not valid UTF-8");
}

// Keys that share a long prefix make every comparison of a linear search expensive: read in
// quadratic time, 100,000 of them take minutes, in linear time a fraction of a second.
TEST(PlistReaders, ReadADictionaryOfManyKeysInLinearTime) {
  constexpr int keys = 100000;
  const std::string prefix(40, 'k');
  std::string body = "<dict>\n";
  for (int i = 0; i < keys; ++i) {
    // Each key is the shared 40-character prefix followed by its index, so all keys differ but
    // every comparison walks the whole prefix.
    body += "<key>" + prefix + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>\n";
  }
  body += "</dict>\n";
  // Times one read and fails only past 30 seconds, far above linear cost; it returns the value so
  // one lambda serves both readers.
  const auto timed = [](const auto& read_form, const std::string& bytes) {
    const auto started = std::chrono::steady_clock::now();
    auto value = read_form(bytes);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
        << "a generous bound: reading in linear time takes well under a second";
    return value;
  };
  const auto from_xml = timed(read_xml, document(body));
  ASSERT_TRUE(from_xml) << error_text(from_xml);
  // The count and the lookup of the last key confirm that no key was lost or merged while reading.
  ASSERT_EQ(from_xml->get<Dictionary>()->size(), std::size_t{keys});
  EXPECT_EQ(*from_xml->find(prefix + "99999"), Value(99999));
  // The binary input is written from the XML result, so both readers see the same 100,000 keys.
  const auto from_binary = timed(read_binary, write_binary(*from_xml).value());
  ASSERT_TRUE(from_binary) << error_text(from_binary);
  EXPECT_EQ(*from_binary, *from_xml);
}

// add returns false for a repeated key and keeps the first value, and finish yields the entries in
// the order added; the last check shows NaN dates compare equal, just as NaN reals do.
TEST(PlistValue, ABuilderRefusesARepeatedKey) {
  DictionaryBuilder builder;
  EXPECT_TRUE(builder.add("b", 1));
  EXPECT_TRUE(builder.add("a", 2));
  EXPECT_TRUE(builder.contains("b"));
  EXPECT_FALSE(builder.add("b", 3));
  EXPECT_EQ(std::move(builder).finish(), (Dictionary{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(Value(Date{std::nan("")}), Value(Date{std::nan("")})) << "as NaN reals";
}

}  // namespace
}  // namespace lanternquill::platform::plist
