// Property lists: the value model, the XML and binary writers and readers.
//
// The XML writer gives the standard plist 1.0 document, the binary writer a "bplist00" one; the
// readers are strict and bounded, and every failure comes back as an error with a text saying
// what was wrong. All functions are pure and safe to call from any thread.
#pragma once

#include "platform/plist/value.hpp"
#include "os/error.hpp"

#include <string>
#include <string_view>

namespace lanternquill::platform::plist {

/// How deep arrays and dictionaries may nest in what the readers accept.
inline constexpr int max_depth = 256;

/// The standard XML document of `value`, one tab per level. Fails on text that XML 1.0 cannot
/// carry (invalid UTF-8, control characters, U+FFFE, U+FFFF) and on dates without an XML form.
Result<std::string> write_xml(const Value& value);

/// The binary ("bplist00") document of `value`. Carries every value (dates with fractions,
/// every character); fails only on text that is not valid UTF-8.
Result<std::string> write_binary(const Value& value);

/// The two forms of a property-list document.
enum class Form { xml, binary };

/// The form of a document: binary when it starts with "bplist", XML otherwise.
Form form_of(std::string_view bytes);

/// The document of `value` in `form`.
Result<std::string> write(const Value& value, Form form);

/// Reads an XML property list. The top value may be of any type.
Result<Value> read_xml(std::string_view text);

/// Reads a binary ("bplist00") property list. The top value may be of any type.
Result<Value> read_binary(std::string_view bytes);

/// Reads a property list in either form, as `form_of` tells it.
Result<Value> read(std::string_view bytes);

}  // namespace lanternquill::platform::plist
