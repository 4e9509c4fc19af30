// Builds binary property lists object by object, so tests can state exact bytes, including
// broken ones.
#pragma once

#include "platform/plist/value.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace lanternquill::testing {

namespace plist = platform::plist;

/// `value` as `width` big-endian bytes.
inline std::string big_endian(std::uint64_t value, std::size_t width) {
  // Fills from the right: byte width-1-i takes bits 8i to 8i+7, so big_endian(0x0102, 3) gives 00
  // 01 02. Bits above width*8 are dropped.
  std::string out(width, '\0');
  for (std::size_t i = 0; i < width; ++i) {
    out[width - 1 - i] = static_cast<char>(value >> (8 * i));
  }
  return out;
}

/// A marker byte with its count: in the low nibble, or 0xF and a following integer object.
inline std::string marker(std::uint8_t type, std::size_t count) {
  // Counts 0 to 14 fit in the low nibble, so marker(0x5, 3) is the single byte 0x53.
  if (count < 15) {
    return std::string(1, static_cast<char>((std::size_t{type} << 4) | count));
  }
  // From 15 up, the nibble is 0xF and the count follows as a two-byte integer object (0x11 and two
  // bytes): marker(0xA, 20) gives AF 11 00 14. Only the low 16 bits of the count are written.
  return std::string(1, static_cast<char>((type << 4) | 0xF)) + "\x11" + big_endian(count, 2);
}

// Type 5 with the byte count, then the bytes unchanged.
inline std::string ascii(const std::string& text) { return marker(0x5, text.size()) + text; }

// Type 6 counted in UTF-16 code units, each written as two big-endian bytes.
inline std::string utf16(std::initializer_list<std::uint16_t> units) {
  std::string out = marker(0x6, units.size());
  for (const auto unit : units) out += big_endian(unit, 2);
  return out;
}

// Marker 0x1n, where the value takes 2^n bytes: integer(3, v) is 0x13 followed by eight bytes.
inline std::string integer(std::size_t width_log2, std::uint64_t value) {
  return std::string(1, static_cast<char>(0x10 | width_log2)) +
         big_endian(value, std::size_t{1} << width_log2);
}

// Every reference is ref_width bytes. For a dictionary (0xD), the count is in pairs, so items hold
// keys then values and number twice the count; an odd number of items gives a count rounded down.
inline std::string refs(std::uint8_t type, std::initializer_list<std::uint64_t> items,
                        std::size_t ref_width = 1) {
  std::string out = marker(type, type == 0xD ? items.size() / 2 : items.size());
  for (const auto item : items) out += big_endian(item, ref_width);
  return out;
}
/// An array of the objects `items`.
inline std::string array(std::initializer_list<std::uint64_t> items, std::size_t ref_width = 1) {
  return refs(0xA, items, ref_width);
}
/// A dictionary: the key references, then the value references.
inline std::string dict(std::initializer_list<std::uint64_t> keys_then_values,
                        std::size_t ref_width = 1) {
  return refs(0xD, keys_then_values, ref_width);
}

// objects are already-encoded objects in reference order, top is the index of the root, and both
// widths go into the trailer, so a test can make any of them disagree with the bytes.
struct BinaryPlist {
  std::vector<std::string> objects;
  std::uint64_t top = 0;
  std::size_t ref_width = 1;
  std::size_t offset_width = 2;

  /// The document: signature, objects, offset table, trailer.
  [[nodiscard]] std::string bytes() const {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
      // Offsets count from the start of the file with the signature included, so the first object
      // sits at 8.
      offsets.push_back(out.size());
      out += object;
    }
    // The table's own offset is taken before the table is written, because the trailer needs it.
    const std::uint64_t table = out.size();
    for (const auto offset : offsets) out += big_endian(offset, offset_width);
    // Trailer: six zero bytes, the offset width, the reference width, then object count, top index
    // and table offset as eight bytes each, 32 bytes in all.
    out += std::string(6, '\0');
    out += static_cast<char>(offset_width);
    out += static_cast<char>(ref_width);
    out += big_endian(objects.size(), 8) + big_endian(top, 8) + big_endian(table, 8);
    return out;
  }
};

/// The binary form of `value` (dictionaries, arrays, ASCII strings, integers, booleans), with
/// two-byte references.
inline std::string encode(const plist::Value& value) {
  struct Encoder {
    // Two-byte references and offsets, with the root at index 0.
    BinaryPlist plist{{}, 0, 2, 2};
    std::uint64_t add(const plist::Value& v) {
      // The index is reserved before any child is added, so each container comes before its
      // children, and the root gets index 0 to match top.
      const std::size_t index = plist.objects.size();
      plist.objects.emplace_back();
      std::string bytes;
      if (const auto* d = v.get<plist::Dictionary>()) {
        std::vector<std::uint64_t> keys;
        std::vector<std::uint64_t> values;
        for (const auto& entry : *d) {
          // Each key becomes its own string object, added just before its value, so keys and
          // values interleave in objects.
          keys.push_back(add(plist::Value(entry.key)));
          values.push_back(add(entry.value));
        }
        bytes = marker(0xD, keys.size());
        for (const auto k : keys) bytes += big_endian(k, 2);
        for (const auto x : values) bytes += big_endian(x, 2);
      } else if (const auto* a = v.get<plist::Array>()) {
        std::vector<std::uint64_t> items;
        for (const auto& item : *a) items.push_back(add(item));
        bytes = marker(0xA, items.size());
        for (const auto i : items) bytes += big_endian(i, 2);
      } else if (const auto* s = v.get<std::string>()) {
        bytes = ascii(*s);
      } else if (const auto* n = v.get<plist::Integer>()) {
        // A value that fits a signed integer becomes an 8-byte integer, negative values in two's
        // complement. Any other value becomes a 16-byte integer (0x14) with the upper eight bytes
        // zero.
        bytes = n->to_signed() ? integer(3, static_cast<std::uint64_t>(*n->to_signed()))
                               : "\x14" + big_endian(0, 8) + big_endian(*n->to_unsigned(), 8);
      } else if (const auto* b = v.get<bool>()) {
        // 0x09 is true and 0x08 is false.
        bytes = *b ? "\x09" : "\x08";
      }
      // A value of any other type leaves an empty object at its index.
      plist.objects[index] = bytes;
      return index;
    }
  } encoder;
  encoder.add(value);
  return encoder.plist.bytes();
}

}  // namespace lanternquill::testing
