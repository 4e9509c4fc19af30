// The property-list value model: every property-list type, dictionaries in insertion order, and
// integers over the whole range the format carries (-2^63 .. 2^64-1) with their sign.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace lanternquill::platform::plist {

/// A property-list integer: any value from -2^63 to 2^64-1. -1 and 2^64-1 are different values.
class Integer {
 public:
  constexpr Integer() = default;
  template <std::signed_integral T>
  constexpr Integer(T value)  // NOLINT(google-explicit-constructor): integers convert freely
      : negative_(value < 0), bits_(static_cast<std::uint64_t>(static_cast<std::int64_t>(value))) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  constexpr Integer(T value)  // NOLINT(google-explicit-constructor)
      : bits_(static_cast<std::uint64_t>(value)) {}

  [[nodiscard]] constexpr bool negative() const noexcept { return negative_; }
  /// The value as a signed 64-bit integer, when it fits.
  [[nodiscard]] constexpr std::optional<std::int64_t> to_signed() const noexcept {
    if (!negative_ && bits_ > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(bits_);
  }
  /// The value as an unsigned 64-bit integer, when it is not negative.
  [[nodiscard]] constexpr std::optional<std::uint64_t> to_unsigned() const noexcept {
    if (negative_) {
      return std::nullopt;
    }
    return bits_;
  }
  /// Decimal text, with a leading "-" when negative.
  [[nodiscard]] std::string to_string() const;

  constexpr bool operator==(const Integer&) const = default;

 private:
  // When negative_, bits_ holds the two's-complement form of the signed value.
  bool negative_ = false;
  std::uint64_t bits_ = 0;
};

/// A point in time: seconds since 2001-01-01T00:00:00Z, as the binary form stores it.
struct Date {
  double seconds = 0;

  bool operator==(const Date&) const = default;
};

/// Raw bytes.
using Data = std::vector<std::uint8_t>;

class Value;
struct Entry;
class DictionaryBuilder;

/// A dictionary whose entries keep the order in which they were added. Keys are unique.
class Dictionary {
 public:
  // Defined where Entry is complete, since an entry holds a Value that may hold a Dictionary.
  Dictionary();
  Dictionary(std::initializer_list<Entry> entries);
  Dictionary(const Dictionary& other);
  Dictionary(Dictionary&& other) noexcept;
  Dictionary& operator=(const Dictionary& other);
  Dictionary& operator=(Dictionary&& other) noexcept;
  ~Dictionary();

  /// The value of `key`, or null when there is none.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  /// Sets `key` to `value`: an existing entry keeps its place, a new one goes last.
  Value& set(std::string key, Value value);
  /// Removes `key`; false when there was no such entry.
  bool erase(std::string_view key);

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept;
  [[nodiscard]] std::vector<Entry>::const_iterator begin() const noexcept;
  [[nodiscard]] std::vector<Entry>::const_iterator end() const noexcept;
  [[nodiscard]] std::vector<Entry>::iterator begin() noexcept;
  [[nodiscard]] std::vector<Entry>::iterator end() noexcept;

  /// Equal when both hold the same keys with equal values in the same order.
  bool operator==(const Dictionary& other) const;

 private:
  friend class DictionaryBuilder;
  explicit Dictionary(std::vector<Entry> entries);

  std::vector<Entry> entries_;
};

using Array = std::vector<Value>;

/// One property-list value of any type.
class Value {
 public:
  using Variant = std::variant<Dictionary, Array, std::string, Integer, double, bool, Date, Data>;

  Value() = default;  // an empty dictionary
  Value(Dictionary value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Value(Array value) : value_(std::move(value)) {}       // NOLINT(google-explicit-constructor)
  Value(std::string value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string_view value) : value_(std::string(value)) {}  // NOLINT
  Value(const char* value) : value_(std::string(value)) {}       // NOLINT
  Value(Integer value) : value_(value) {}                         // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T value) : value_(Integer(value)) {}  // NOLINT(google-explicit-constructor)
  template <std::same_as<bool> T>
  Value(T value) : value_(value) {}  // NOLINT: only a real bool, never a pointer or number
  Value(double value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  Value(Date value) : value_(value) {}    // NOLINT(google-explicit-constructor)
  Value(Data value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  /// The value as one of the types of `Variant`, or null when it holds another type.
  template <class T>
  [[nodiscard]] const T* get() const noexcept {
    return std::get_if<T>(&value_);
  }
  template <class T>
  [[nodiscard]] T* get() noexcept {
    return std::get_if<T>(&value_);
  }
  /// The entry `key` of a dictionary; null when this is not a dictionary or has no such key.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);

  [[nodiscard]] const Variant& variant() const noexcept { return value_; }

  /// Equal when of the same type with equal contents; two NaN reals (or dates) count as equal.
  bool operator==(const Value& other) const;

 private:
  Variant value_;
};

/// One dictionary entry.
struct Entry {
  std::string key;
  Value value;

  bool operator==(const Entry&) const = default;
};

/// Builds a dictionary entry by entry in linear time, however many keys it gets: the readers'
/// way of refusing a repeated key without searching the entries so far.
class DictionaryBuilder {
 public:
  /// True when `key` was added already.
  [[nodiscard]] bool contains(const std::string& key) const { return keys_.contains(key); }
  /// Adds an entry at the end; false, and nothing added, when `key` is there already.
  bool add(std::string key, Value value);
  /// The dictionary, in the order of adding.
  [[nodiscard]] Dictionary finish() &&;

 private:
  std::unordered_set<std::string> keys_;
  std::vector<Entry> entries_;
};

/// The name of a value's type as the XML form spells it ("dict", "integer", ...).
std::string_view type_name(const Value& value);

}  // namespace lanternquill::platform::plist
