// Property lists: the value model, the XML writer and the XML and binary readers.
//
// The writer gives the standard plist 1.0 XML document; the readers are strict and bounded, and
// every failure comes back as an error with a text saying what was wrong. All functions are pure
// and safe to call from any thread.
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

/// Reads an XML property list. The top value may be of any type.
Result<Value> read_xml(std::string_view text);

/// Reads a binary ("bplist00") property list. The top value may be of any type.
Result<Value> read_binary(std::string_view bytes);

/// Reads a property list in either form: binary when it starts with "bplist00", XML otherwise.
Result<Value> read(std::string_view bytes);

}  // namespace lanternquill::platform::plist
