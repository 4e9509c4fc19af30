// The XML writer: the standard plist 1.0 document, one tab per nesting level.
#include "platform/plist/forms.hpp"
#include "platform/plist/plist.hpp"
#include "runtime/runtime.hpp"

#include <cstdio>

namespace lanternquill::platform::plist {
namespace {

constexpr std::string_view header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr std::string_view footer = "</plist>\n";

// Caught in write_xml and returned as its error. Messages start with "an XML property list cannot
// hold ".
[[noreturn]] void fail(const std::string& what) {
  throw ErrorException(Error::text("an XML property list cannot hold " + what));
}

// The characters of XML 1.0 (section 2.2); everything else has no form in the document.
bool xml_char(char32_t c) {
  // Example: tab (0x9) passes, while 0x1, the surrogates 0xD800..0xDFFF, 0xFFFE and 0xFFFF all
  // fail.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

class Writer {
 public:
  // Rvalue-qualified: one Writer builds one document and then gives up its buffer.
  std::string document(const Value& value) && {
    out_.append(header);
    write(value, 0);
    out_.append(footer);
    return std::move(out_);
  }

 private:
  void write(const Value& value, int level) {
    // Dispatches to the overload for the held type. The exact-match overloads below win over this
    // one, so it does not call itself.
    std::visit([&](const auto& v) { write(v, level); }, value.variant());
  }

  void write(const Dictionary& dictionary, int level) {
    // Empty containers use the self-closing form.
    if (dictionary.empty()) {
      line(level, "<dict/>");
      return;
    }
    line(level, "<dict>");
    for (const Entry& entry : dictionary) {
      // Keys go through the same escaping as strings, so the same UTF-8 and character rules apply
      // to them.
      element(level + 1, "key", entry.key);
      write(entry.value, level + 1);
    }
    line(level, "</dict>");
  }

  void write(const Array& array, int level) {
    if (array.empty()) {
      line(level, "<array/>");
      return;
    }
    line(level, "<array>");
    for (const Value& item : array) {
      write(item, level + 1);
    }
    line(level, "</array>");
  }

  void write(const std::string& text, int level) { element(level, "string", text); }
  void write(const Integer& number, int level) { plain(level, "integer", number.to_string()); }
  void write(double number, int level) { plain(level, "real", forms::format_real(number)); }
  void write(bool flag, int level) { line(level, flag ? "<true/>" : "<false/>"); }
  void write(const Data& data, int level) { plain(level, "data", forms::format_data(data)); }

  void write(const Date& date, int level) {
    const auto text = forms::format_date(date);
    // Dates with fractional seconds, NaN or infinite seconds, or years outside 0000..9999 have no
    // XML form. The error shows the seconds value.
    if (!text) {
      fail("the date " + forms::format_real(date.seconds) + " (seconds since 2001)");
    }
    plain(level, "date", *text);
  }

  void line(int level, std::string_view text) {
    // One tab per level, with level 0 for the top value.
    out_.append(static_cast<std::size_t>(level), '\t');
    out_.append(text);
    out_.push_back('\n');
  }

  // An element whose text needs no escapes (numbers, dates, base64).
  void plain(int level, std::string_view tag, std::string_view text) {
    out_.append(static_cast<std::size_t>(level), '\t');
    out_.append("<").append(tag).append(">").append(text).append("</").append(tag).append(">\n");
  }

  void element(int level, std::string_view tag, std::string_view text) {
    out_.append(static_cast<std::size_t>(level), '\t');
    out_.append("<").append(tag).append(">");
    escape(text);
    out_.append("</").append(tag).append(">\n");
  }

  void escape(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      // decode reads one code point and moves pos past it, so start..pos spans that code point's
      // bytes.
      const auto c = utf8::decode(text, pos);
      if (!c) {
        fail("text that is not valid UTF-8");
      }
      // Example: a string holding byte 0x01 fails as "the character U+0001".
      if (!xml_char(*c)) {
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(*c));
        fail(std::string("the character ") + name);
      }
      switch (*c) {
        case '&': out_.append("&amp;"); break;
        case '<': out_.append("&lt;"); break;
        case '>': out_.append("&gt;"); break;
        // A raw carriage return would read back as a line feed (XML 1.0 section 2.11).
        case '\r': out_.append("&#13;"); break;
        // Other characters are copied as their original UTF-8 bytes; quotes need no escaping in
        // element content.
        default: out_.append(text.substr(start, pos - start)); break;
      }
    }
  }

  std::string out_;
};

}  // namespace

Result<std::string> write_xml(const Value& value) {
  try {
    // A temporary Writer lets the rvalue-qualified document run.
    return Writer().document(value);
  } catch (const ErrorException& failure) {
    return failure.error();
  }
}

}  // namespace lanternquill::platform::plist
