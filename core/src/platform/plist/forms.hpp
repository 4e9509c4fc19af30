// Text forms of the scalar property-list values, shared by the XML writer and reader.
#pragma once

#include "platform/plist/value.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lanternquill::platform::plist::forms {

/// Decimal text with an optional sign; nothing when malformed or outside -2^63 .. 2^64-1.
std::optional<Integer> parse_integer(std::string_view text);

/// The shortest text that reads back as the same double; "nan", "+infinity", "-infinity".
std::string format_real(double value);
/// Decimal or scientific text, or one of the special texts above; nothing when malformed or out
/// of the range of a double.
std::optional<double> parse_real(std::string_view text);

/// "YYYY-MM-DDTHH:MM:SSZ"; nothing for a date with a fraction of a second, not finite, or
/// outside the years 0000 to 9999.
std::optional<std::string> format_date(Date date);
std::optional<Date> parse_date(std::string_view text);

/// Standard base64 with padding, on one line.
std::string format_data(const Data& data);
/// Standard base64 with padding; blanks and line breaks anywhere are skipped.
std::optional<Data> parse_data(std::string_view text);

/// `text` without leading and trailing blanks, tabs and line breaks.
std::string_view trim(std::string_view text);

}  // namespace lanternquill::platform::plist::forms
