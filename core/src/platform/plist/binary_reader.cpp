// The binary ("bplist00") reader. Every offset, count and reference is checked against the
// bytes before it is followed; shared objects are expanded under a size budget.
//
// Layout: the 8-byte magic, the objects, the offset table (one big-endian offset per object),
// and a 32-byte trailer: 6 unused bytes, the offset width, the reference width, then the object
// count, the top object's number and the offset table's position, each 8 bytes big-endian.
#include "platform/plist/plist.hpp"
#include "runtime/runtime.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace lanternquill::platform::plist {
namespace {

// The trailer always fills the last 32 bytes; its fields are read at fixed positions from its
// start: widths at 6 and 7, then count, top and table at 8, 16 and 24.
constexpr std::size_t trailer_size = 32;
constexpr std::size_t magic_size = 8;
// What the expanded values may cost, counting each value's own size and its bytes of text or
// data; a small document whose objects refer to each other many times cannot blow up memory.
constexpr std::uint64_t expansion_budget = 32ull << 20;

// Failures unwind the reading as an exception and become the reader's error at its entry point.
[[noreturn]] void fail(std::string_view what) {
  // Every failure is thrown, not returned, so nested readers need no error checks; read_binary
  // turns it back into a Result with this prefix.
  throw ErrorException(Error::text("binary property list: " + std::string(what)));
}

// Formats one byte as two lower-case hex digits for messages, so marker 0x7B reads "0x7b".
std::string hex_byte(std::uint8_t byte) {
  static constexpr char digits[] = "0123456789abcdef";
  return {'0', 'x', digits[byte >> 4], digits[byte & 15]};
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  Value document() {
    if (!bytes_.starts_with("bplist")) {
      fail("missing the \"bplist\" signature");
    }
    // The minimum is 42 bytes: the magic, at least one object byte, a one-byte offset table and
    // the trailer.
    if (bytes_.size() < magic_size + 1 + 1 + trailer_size) {
      fail("too short to hold an object, an offset table and a trailer");
    }
    if (bytes_.substr(6, 2) != "00") {
      fail("unsupported version \"" + std::string(bytes_.substr(6, 2)) + "\"");
    }
    const std::size_t trailer = bytes_.size() - trailer_size;
    // Both widths are checked to be 1 to 8 only after the count, top and table fields are read,
    // but those reads stay inside the trailer whatever the widths hold.
    offset_width_ = byte(trailer + 6);
    ref_width_ = byte(trailer + 7);
    const std::uint64_t count = big_endian(trailer + 8, 8);
    const std::uint64_t top = big_endian(trailer + 16, 8);
    table_ = big_endian(trailer + 24, 8);
    if (offset_width_ < 1 || offset_width_ > 8) {
      fail("offset width " + std::to_string(offset_width_) + " is not 1 to 8");
    }
    if (ref_width_ < 1 || ref_width_ > 8) {
      fail("reference width " + std::to_string(ref_width_) + " is not 1 to 8");
    }
    if (count == 0) {
      fail("holds no objects");
    }
    if (top >= count) {
      fail("the top object " + std::to_string(top) + " is not among the " +
                     std::to_string(count) + " objects");
    }
    // The objects lie between the signature and the offset table, the table before the trailer.
    if (table_ <= magic_size || table_ > trailer ||
        count > (trailer - table_) / offset_width_) {
      fail("the offset table does not fit between the objects and the trailer");
    }
    count_ = count;
    // Marks which objects are on the current path from the top object; an object may be referred
    // to from several places, but not from inside itself.
    active_.assign(count, false);
    // The top object starts at depth 1; each array item or dictionary key and value adds one.
    return object(top, 1);
  }

 private:
  [[nodiscard]] std::uint8_t byte(std::uint64_t pos) const {
    return static_cast<std::uint8_t>(bytes_[pos]);
  }

  // Reads `width` bytes, most significant first, without bounds checks: every caller checks the
  // range with fits() or the trailer layout first.
  [[nodiscard]] std::uint64_t big_endian(std::uint64_t pos, std::size_t width) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value = (value << 8) | byte(pos + i);
    }
    return value;
  }

  // True when `length` bytes starting at `pos` lie inside the object area.
  [[nodiscard]] bool fits(std::uint64_t pos, std::uint64_t length) const {
    // Written as a subtraction so that a huge `length` cannot overflow `pos + length`.
    return pos <= table_ && length <= table_ - pos;
  }

  // The budget is shared by the whole document: a shared object costs again each time it is
  // reached, so repeated references count against the 32 MiB.
  void spend(std::uint64_t cost) {
    if (cost > budget_) {
      fail("expands to more than " + std::to_string(expansion_budget >> 20) + " MiB");
    }
    budget_ -= cost;
  }

  Value object(std::uint64_t index, int depth) {
    if (depth > max_depth) {
      fail("values nest deeper than " + std::to_string(max_depth) + " levels");
    }
    if (index >= count_) {
      fail("reference " + std::to_string(index) + " is not among the " +
                     std::to_string(count_) + " objects");
    }
    if (active_[index]) {
      fail("object " + std::to_string(index) + " contains itself");
    }
    // The offset table was checked to hold `count_` entries, so any index below it reads inside
    // the table.
    const std::uint64_t offset = big_endian(table_ + index * offset_width_, offset_width_);
    if (offset < magic_size || offset >= table_) {
      fail("object " + std::to_string(index) + " lies outside the object area");
    }
    spend(sizeof(Value));
    // The flag is cleared again once the object is read, so the same object may appear in sibling
    // positions; only a chain that returns to an object already being read fails.
    active_[index] = true;
    auto value = object_at(offset, depth);
    active_[index] = false;
    return value;
  }

  Value object_at(std::uint64_t offset, int depth) {
    // The high nibble gives the type, the low nibble a size or count; for example 0x12 is an
    // integer of 2^2 = 4 bytes and 0x53 an ASCII string of 3 characters.
    const std::uint8_t marker = byte(offset);
    const unsigned low = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:
        // In type 0 only 0x08 (false) and 0x09 (true) are read; any other marker there falls
        // through to the failure below.
        if (marker == 0x08 || marker == 0x09) {
          return Value(marker == 0x09);
        }
        break;
      case 0x1:
        return integer(offset, low);
      case 0x2:
        return real(offset, low);
      case 0x3:
        if (marker == 0x33) {
          if (!fits(offset + 1, 8)) {
            truncated(offset);
          }
          return Value(Date{std::bit_cast<double>(big_endian(offset + 1, 8))});
        }
        break;
      case 0x4:
        return data(offset, low);
      case 0x5:
        return ascii(offset, low);
      case 0x6:
        return utf16(offset, low);
      case 0xA:
        return array(offset, low, depth);
      case 0xD:
        return dictionary(offset, low, depth);
      default:
        break;
    }
    // Reached for every marker not handled above, including the type 0 and type 3 markers that
    // break out of the switch.
    fail("unsupported object marker " + hex_byte(marker) + " at byte " +
                   std::to_string(offset));
  }

  [[noreturn]] static void truncated(std::uint64_t offset) {
    fail("the object at byte " + std::to_string(offset) + " runs past the object area");
  }

  // Integers of 1, 2 and 4 bytes are unsigned, of 8 bytes signed; 16-byte integers are signed
  // 128-bit values, of which the range -2^63 .. 2^64-1 is accepted.
  Value integer(std::uint64_t offset, unsigned size_log2) {
    auto number = integer_at(offset, size_log2);
    return Value(number);
  }

  Integer integer_at(std::uint64_t offset, unsigned size_log2) {
    if (size_log2 > 4) {
      fail("integer of 2^" + std::to_string(size_log2) + " bytes at byte " +
                     std::to_string(offset));
    }
    // The low nibble is a power of two, so 0 to 4 gives 1, 2, 4, 8 or 16 bytes.
    const std::uint64_t width = std::uint64_t{1} << size_log2;
    if (!fits(offset + 1, width)) {
      truncated(offset);
    }
    if (width < 8) {
      // Widths under 8 bytes cannot reach the sign bit, so they are taken as unsigned.
      return Integer(big_endian(offset + 1, width));
    }
    if (width == 8) {
      return Integer(static_cast<std::int64_t>(big_endian(offset + 1, 8)));
    }
    const std::uint64_t high = big_endian(offset + 1, 8);
    const std::uint64_t low = big_endian(offset + 9, 8);
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    // A 16-byte value is accepted only when its high half is all zeros (an unsigned 64-bit value)
    // or all ones with the low half's top bit set; for example all 16 bytes 0xFF give -1.
    if (high == 0) {
      return Integer(low);
    }
    if (high == std::numeric_limits<std::uint64_t>::max() && (low & sign) != 0) {
      return Integer(static_cast<std::int64_t>(low));
    }
    fail("the 128-bit integer at byte " + std::to_string(offset) +
                   " is out of range");
  }

  Value real(std::uint64_t offset, unsigned size_log2) {
    if (size_log2 == 2) {
      if (!fits(offset + 1, 4)) {
        truncated(offset);
      }
      // A 4-byte real is read as a float and widened to double; every real becomes a double.
      return Value(static_cast<double>(
          std::bit_cast<float>(static_cast<std::uint32_t>(big_endian(offset + 1, 4)))));
    }
    if (size_log2 == 3) {
      if (!fits(offset + 1, 8)) {
        truncated(offset);
      }
      return Value(std::bit_cast<double>(big_endian(offset + 1, 8)));
    }
    fail("real of 2^" + std::to_string(size_log2) + " bytes at byte " +
                   std::to_string(offset));
  }

  struct Extent {
    std::uint64_t count;  // items
    std::uint64_t start;  // position of the first item
  };

  // The item count of a variable-length object and where its items start: the marker's low
  // nibble, or for 0xF an integer object right after the marker. The items must fit.
  Extent extent(std::uint64_t offset, unsigned low, std::uint64_t item_width) {
    // A low nibble below 0xF is the count itself, and the items start right after the marker.
    Extent result{low, offset + 1};
    if (low == 0xF) {
      if (!fits(offset + 1, 1)) {
        truncated(offset);
      }
      const std::uint8_t marker = byte(offset + 1);
      // The count must be a 1, 2, 4 or 8-byte integer object, so a 16-byte count is refused before
      // integer_at could accept it.
      if ((marker >> 4) != 0x1 || (marker & 0x0F) > 3) {
        fail("the count of the object at byte " + std::to_string(offset) +
                       " is not a 1 to 8 byte integer");
      }
      auto count = integer_at(offset + 1, marker & 0x0Fu);
      const auto value = count.to_unsigned();
      if (!value) {
        fail("the count of the object at byte " + std::to_string(offset) +
                       " is negative");
      }
      result.count = *value;
      // The start skips the marker, the count's own marker and its bytes: 0x5F 0x11 0x01 0x00
      // holds 256 characters from offset + 4.
      result.start = offset + 2 + (std::uint64_t{1} << (marker & 0x0F));
    }
    // Dividing the room left instead of multiplying count by width keeps a huge count from
    // overflowing.
    if (!fits(result.start, 0) || result.count > (table_ - result.start) / item_width) {
      truncated(offset);
    }
    return result;
  }

  Value data(std::uint64_t offset, unsigned low) {
    auto span = extent(offset, low, 1);
    spend(span.count);
    // extent() has checked that all `count` bytes lie before the offset table.
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes_.data() + span.start);
    return Value(Data(first, first + span.count));
  }

  Value ascii(std::uint64_t offset, unsigned low) {
    auto span = extent(offset, low, 1);
    spend(span.count);
    std::string text(bytes_.substr(span.start, span.count));
    for (const char c : text) {
      if (static_cast<unsigned char>(c) > 0x7F) {
        fail("the ASCII string at byte " + std::to_string(offset) +
                       " holds a byte above 0x7f");
      }
    }
    return Value(std::move(text));
  }

  Value utf16(std::uint64_t offset, unsigned low) {
    auto span = extent(offset, low, 2);
    // Each UTF-16 unit becomes at most 3 UTF-8 bytes, and a surrogate pair (two units) becomes 4,
    // so count * 3 bounds the text.
    spend(span.count * 3);
    std::string text;
    text.reserve(span.count * 3);
    for (std::uint64_t i = 0; i < span.count; ++i) {
      const auto unit = static_cast<char32_t>(big_endian(span.start + 2 * i, 2));
      // A high surrogate pairs with the next unit only if that unit is a low surrogate; a high
      // surrogate in the last position cannot pair and fails below.
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < span.count) {
        const auto next = static_cast<char32_t>(big_endian(span.start + 2 * (i + 1), 2));
        if (next >= 0xDC00 && next <= 0xDFFF) {
          // For example 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          utf8::append(text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
          ++i;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        fail("the string at byte " + std::to_string(offset) +
                       " holds an unpaired surrogate");
      }
      utf8::append(text, unit);
    }
    return Value(std::move(text));
  }

  [[nodiscard]] std::uint64_t reference(std::uint64_t pos) const {
    return big_endian(pos, ref_width_);
  }

  Value array(std::uint64_t offset, unsigned low, int depth) {
    auto span = extent(offset, low, ref_width_);
    Array items;
    for (std::uint64_t i = 0; i < span.count; ++i) {
      auto item = object(reference(span.start + i * ref_width_), depth + 1);
      items.push_back(std::move(item));
    }
    return Value(std::move(items));
  }

  Value dictionary(std::uint64_t offset, unsigned low, int depth) {
    // Keys first, then values: two references per entry.
    auto span = extent(offset, low, 2 * std::uint64_t{ref_width_});
    // The value references start right after all the key references.
    const std::uint64_t values = span.start + span.count * ref_width_;
    DictionaryBuilder dictionary;
    for (std::uint64_t i = 0; i < span.count; ++i) {
      auto key = object(reference(span.start + i * ref_width_), depth + 1);
      // A key is read as a full object first and must turn out to be a string; any other type
      // fails.
      auto* text = key.get<std::string>();
      if (text == nullptr) {
        fail("a key of the dictionary at byte " + std::to_string(offset) +
             " is <" + std::string(type_name(key)) + ">, not <string>");
      }
      // A repeated key fails instead of one entry replacing the other.
      if (dictionary.contains(*text)) {
        fail("the key \"" + *text + "\" appears twice");
      }
      auto value = object(reference(values + i * ref_width_), depth + 1);
      dictionary.add(std::move(*text), std::move(value));
    }
    return Value(std::move(dictionary).finish());
  }

  std::string_view bytes_;
  std::size_t offset_width_ = 0;
  std::size_t ref_width_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t table_ = 0;
  std::vector<bool> active_;
  std::uint64_t budget_ = expansion_budget;
};

}  // namespace

// Only the reader's own ErrorException becomes an error result; any other exception leaves this
// function.
Result<Value> read_binary(std::string_view bytes) {
  try {
    return Reader(bytes).document();
  } catch (const ErrorException& failure) {
    return failure.error();
  }
}

}  // namespace lanternquill::platform::plist
