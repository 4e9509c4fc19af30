/*
 * Implements the value model. Dictionaries keep their entries in a vector with linear key search.
 * A builder keeps a hash set of keys so that repeats are refused as entries arrive. Equality
 * treats NaN reals and NaN dates as equal. Value::find forwards to the dictionary it holds, and
 * type_name maps the variant index to the XML element name.
 */
#include "platform/plist/value.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace lanternquill::platform::plist {

std::string Integer::to_string() const {
  // When negative, bits_ holds the two's-complement form, so the cast restores the signed value.
  // Otherwise bits_ is printed as unsigned, keeping values above INT64_MAX.
  if (negative_) {
    return std::to_string(static_cast<std::int64_t>(bits_));
  }
  return std::to_string(bits_);
}

Dictionary::Dictionary() = default;
Dictionary::Dictionary(const Dictionary& other) = default;
Dictionary::Dictionary(Dictionary&& other) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary& other) = default;
Dictionary& Dictionary::operator=(Dictionary&& other) noexcept = default;
Dictionary::~Dictionary() = default;

// Takes the entries as given, without checking for repeated keys; DictionaryBuilder's key set is
// what keeps them unique.
Dictionary::Dictionary(std::vector<Entry> entries) : entries_(std::move(entries)) {}

// Goes through set, so a key repeated in the list keeps the first occurrence's position and the
// last occurrence's value.
Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) {
    set(entry.key, entry.value);
  }
}

const Value* Dictionary::find(std::string_view key) const {
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  return found == entries_.end() ? nullptr : &found->value;
}

Value* Dictionary::find(std::string_view key) {
  // Reuses the const search. The const_cast only takes back the const that as_const added, since
  // this overload runs on a non-const dictionary.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

// Linear search by key. The returned reference points into the entry vector, so a later insertion
// may invalidate it.
Value& Dictionary::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  entries_.push_back(Entry{std::move(key), std::move(value)});
  return entries_.back().value;
}

bool Dictionary::erase(std::string_view key) {
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (found == entries_.end()) {
    return false;
  }
  // Erasing from the vector shifts later entries down, keeping their relative order.
  entries_.erase(found);
  return true;
}

std::size_t Dictionary::size() const noexcept { return entries_.size(); }
bool Dictionary::empty() const noexcept { return entries_.empty(); }
std::vector<Entry>::const_iterator Dictionary::begin() const noexcept { return entries_.begin(); }
std::vector<Entry>::const_iterator Dictionary::end() const noexcept { return entries_.end(); }
std::vector<Entry>::iterator Dictionary::begin() noexcept { return entries_.begin(); }
std::vector<Entry>::iterator Dictionary::end() noexcept { return entries_.end(); }

// Order-sensitive: the same entries in another order compare unequal.
bool Dictionary::operator==(const Dictionary& other) const { return entries_ == other.entries_; }

const Value* Value::find(std::string_view key) const {
  const auto* dictionary = get<Dictionary>();
  return dictionary == nullptr ? nullptr : dictionary->find(key);
}

Value* Value::find(std::string_view key) {
  auto* dictionary = get<Dictionary>();
  return dictionary == nullptr ? nullptr : dictionary->find(key);
}

namespace {

bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

// Reals and dates are compared first so that NaN equals NaN. Other types use variant equality,
// which is unequal across types. Nested arrays and dictionaries come back here through vector and
// Entry equality.
bool Value::operator==(const Value& other) const {
  if (const auto *a = get<double>(), *b = other.get<double>(); a != nullptr && b != nullptr) {
    return same_number(*a, *b);
  }
  if (const auto *a = get<Date>(), *b = other.get<Date>(); a != nullptr && b != nullptr) {
    return same_number(a->seconds, b->seconds);
  }
  return value_ == other.value_;
}

bool DictionaryBuilder::add(std::string key, Value value) {
  // The key is copied into the set before it is moved into the entry.
  if (!keys_.insert(key).second) {
    return false;
  }
  entries_.push_back(Entry{std::move(key), std::move(value)});
  return true;
}

// Rvalue-qualified, so the builder is used up: its entries move out and the key set is cleared.
Dictionary DictionaryBuilder::finish() && {
  keys_.clear();
  return Dictionary(std::move(entries_));
}

std::string_view type_name(const Value& value) {
  // Indexed by the variant's index, so the names must stay in the order of Value::Variant's
  // alternatives.
  static constexpr std::string_view names[] = {"dict", "array", "string", "integer",
                                               "real", "boolean", "date", "data"};
  return names[value.variant().index()];
}

}  // namespace lanternquill::platform::plist
