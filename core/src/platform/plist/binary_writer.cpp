// The binary ("bplist00") writer: every value becomes one object of its own (nothing is shared),
// written children first, so a container's references are known when it is written and the top
// value is the last object. Integers, counts, references and offsets take the fewest bytes that
// hold them; the layout is the one the binary reader reads (see binary_reader.cpp).
#include "platform/plist/plist.hpp"
#include "runtime/runtime.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace lanternquill::platform::plist {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw ErrorException(Error::text("a binary property list cannot hold " + what));
}

// The fewest of 1, 2, 4 and 8 bytes that hold `value`.
std::size_t width_of(std::uint64_t value) {
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFFFF) return 4;
  return 8;
}

// How many objects `value` becomes: itself, and for a dictionary a key object per entry.
std::uint64_t object_count(const Value& value) {
  std::uint64_t count = 1;
  if (const auto* dictionary = value.get<Dictionary>()) {
    for (const Entry& entry : *dictionary) {
      count += 1 + object_count(entry.value);
    }
  } else if (const auto* array = value.get<Array>()) {
    for (const Value& item : *array) {
      count += object_count(item);
    }
  }
  return count;
}

bool ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) {
      return false;
    }
  }
  return true;
}

class Writer {
 public:
  explicit Writer(std::uint64_t objects) : ref_width_(width_of(objects - 1)) { offsets_.reserve(objects); }

  std::string document(const Value& value) && {
    out_ = "bplist00";
    const std::uint64_t top = write(value);
    const std::uint64_t table = out_.size();
    const std::size_t offset_width = width_of(table);
    for (const std::uint64_t offset : offsets_) {
      big_endian(offset, offset_width);
    }
    out_.append(6, '\0');
    out_.push_back(static_cast<char>(offset_width));
    out_.push_back(static_cast<char>(ref_width_));
    big_endian(offsets_.size(), 8);
    big_endian(top, 8);
    big_endian(table, 8);
    return std::move(out_);
  }

 private:
  void big_endian(std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) {
      out_.push_back(static_cast<char>(value >> (8 * i)));
    }
  }

  // Starts the next object; gives its number.
  std::uint64_t start() {
    offsets_.push_back(out_.size());
    return offsets_.size() - 1;
  }

  void unsigned_integer(std::uint64_t value) {
    const std::size_t width = width_of(value);
    out_.push_back(static_cast<char>(0x10 | std::countr_zero(width)));
    big_endian(value, width);
  }

  // A marker with its item count: in the low nibble, or 0xF and an integer object after it.
  void marker(std::uint8_t type, std::uint64_t count) {
    if (count < 0xF) {
      out_.push_back(static_cast<char>((std::uint64_t{type} << 4) | count));
      return;
    }
    out_.push_back(static_cast<char>((type << 4) | 0xF));
    unsigned_integer(count);
  }

  std::uint64_t write(const Value& value) {
    return std::visit([&](const auto& v) { return write(v); }, value.variant());
  }

  std::uint64_t write(const Dictionary& dictionary) {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> values;
    keys.reserve(dictionary.size());
    values.reserve(dictionary.size());
    for (const Entry& entry : dictionary) {
      keys.push_back(write(entry.key));
      values.push_back(write(entry.value));
    }
    const std::uint64_t index = start();
    marker(0xD, dictionary.size());
    for (const std::uint64_t key : keys) {
      big_endian(key, ref_width_);
    }
    for (const std::uint64_t item : values) {
      big_endian(item, ref_width_);
    }
    return index;
  }

  std::uint64_t write(const Array& array) {
    std::vector<std::uint64_t> items;
    items.reserve(array.size());
    for (const Value& item : array) {
      items.push_back(write(item));
    }
    const std::uint64_t index = start();
    marker(0xA, array.size());
    for (const std::uint64_t item : items) {
      big_endian(item, ref_width_);
    }
    return index;
  }

  // ASCII text as it is; anything else as UTF-16 code units, big-endian.
  std::uint64_t write(const std::string& text) {
    if (ascii(text)) {
      const std::uint64_t index = start();
      marker(0x5, text.size());
      out_.append(text);
      return index;
    }
    std::vector<std::uint16_t> units;
    for (std::size_t pos = 0; pos < text.size();) {
      const auto c = utf8::decode(text, pos);
      if (!c) {
        fail("text that is not valid UTF-8");
      }
      if (*c >= 0x10000) {
        units.push_back(static_cast<std::uint16_t>(0xD800 + ((*c - 0x10000) >> 10)));
        units.push_back(static_cast<std::uint16_t>(0xDC00 + ((*c - 0x10000) & 0x3FF)));
      } else {
        units.push_back(static_cast<std::uint16_t>(*c));
      }
    }
    const std::uint64_t index = start();
    marker(0x6, units.size());
    for (const std::uint16_t unit : units) {
      big_endian(unit, 2);
    }
    return index;
  }

  // Up to 2^63-1 the fewest bytes (8 bytes are read as signed); above it, the 16-byte form;
  // a negative value in 8 bytes, two's complement.
  std::uint64_t write(const Integer& number) {
    const std::uint64_t index = start();
    if (number.negative()) {
      out_.push_back('\x13');
      big_endian(static_cast<std::uint64_t>(*number.to_signed()), 8);
    } else if (const std::uint64_t value = *number.to_unsigned();
               value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out_.push_back('\x14');
      big_endian(0, 8);
      big_endian(value, 8);
    } else {
      unsigned_integer(value);
    }
    return index;
  }

  std::uint64_t write(double number) {
    const std::uint64_t index = start();
    out_.push_back('\x23');
    big_endian(std::bit_cast<std::uint64_t>(number), 8);
    return index;
  }

  std::uint64_t write(bool flag) {
    const std::uint64_t index = start();
    out_.push_back(flag ? '\x09' : '\x08');
    return index;
  }

  std::uint64_t write(const Date& date) {
    const std::uint64_t index = start();
    out_.push_back('\x33');
    big_endian(std::bit_cast<std::uint64_t>(date.seconds), 8);
    return index;
  }

  std::uint64_t write(const Data& data) {
    const std::uint64_t index = start();
    marker(0x4, data.size());
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return index;
  }

  std::size_t ref_width_;
  std::vector<std::uint64_t> offsets_;
  std::string out_;
};

}  // namespace

Result<std::string> write_binary(const Value& value) {
  try {
    return Writer(object_count(value)).document(value);
  } catch (const ErrorException& failure) {
    return failure.error();
  }
}

Form form_of(std::string_view bytes) { return bytes.starts_with("bplist") ? Form::binary : Form::xml; }

Result<std::string> write(const Value& value, Form form) {
  return form == Form::binary ? write_binary(value) : write_xml(value);
}

}  // namespace lanternquill::platform::plist
