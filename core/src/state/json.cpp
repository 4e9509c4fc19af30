// The JSON forms of the engine's records. Writers build an ordered_json field by field in
// declared order and dump it compactly; readers parse one line through a strict SAX handler
// (one value, no duplicate keys, bounded nesting) and map the value onto the records by hand.
#include "state/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lanternquill::state {
namespace {

using ordered_json = nlohmann::ordered_json;
// Reading needs no key order; the sorted map keeps the duplicate-key check a lookup, not a scan.
using json = nlohmann::json;

// Merges several lambdas into one visitor, so `std::visit` picks the lambda by alternative type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets `Overloaded{...}` deduce its template arguments from the lambdas given.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Variant names, indexed by variant number (enumerator value or std::variant index).
constexpr std::array<std::string_view, 3> block_reason_names{"linkDown", "macLocked", "screenCapture"};
// Both writing and reading index these by alternative number, so their order must match the
// declared alternatives. The read switches also hard-code those indices.
constexpr std::array<std::string_view, 5> tunnel_status_names{"off", "provisioning", "connecting",
                                                              "online", "failed"};
// Every event name is written as a tag with data, and `read_event` insists on the object form.
constexpr std::array<std::string_view, 7> event_names{"phoneSeen",       "phoneForgotten", "tunnelSet",
                                                      "linksObserved",   "routingObserved",
                                                      "tunnelChanged",   "listenerFailed"};
constexpr std::array<std::string_view, 3> warning_names{"phoneIsPrimary", "phoneAboveNetwork",
                                                        "phoneLinkDisabled"};
// Indexed by the PhoneStatus::Value enumerator. `.at` throws std::out_of_range for a value past
// the table.
constexpr std::array<std::string_view, 6> phone_status_names{"ready",         "connecting", "macLocked",
                                                             "screenCapture", "hotspotOff", "unplugged"};
constexpr std::array<std::string_view, 5> request_names{"status", "tunnel", "forget", "fixRouting",
                                                        "events"};

// ---------------------------------------------------------------------------------------------
// Writing

ordered_json write(const Link& link);
// Declared ahead so that `write_list`, defined before their bodies, finds them by ordinary lookup.
ordered_json write(const NetworkService& service);
ordered_json write(const PhoneEntry& entry);
ordered_json write(const Warning& warning);

// A list as an array of its items' forms, in order.
template <class T>
ordered_json write_list(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const T& item : items) {
    out.push_back(write(item));
  }
  return out;
}

// The string form of a variant that carries no data, for example "off".
ordered_json name_of(std::string_view name) { return std::string(name); }

// The object form of a variant with data: a single member whose key is the variant name.
ordered_json tagged(std::string_view name, ordered_json data) {
  ordered_json tag = ordered_json::object();
  tag[std::string(name)] = std::move(data);
  return tag;
}

// An empty optional leaves the key out, rather than writing null.
void put_optional(ordered_json& object, const char* key, const std::optional<std::string>& value) {
  if (value) {
    object[key] = *value;
  }
}

ordered_json write(BlockReason reason) {
  return name_of(block_reason_names.at(static_cast<std::size_t>(reason)));
}

ordered_json write(const Link& link) {
  ordered_json out = ordered_json::object();
  out["udid"] = link.udid;
  put_optional(out, "interface", link.interface);
  put_optional(out, "ipv4", link.ipv4);
  put_optional(out, "resolver", link.resolver);
  if (link.blocked) {
    out["blocked"] = write(*link.blocked);
  }
  return out;
}

ordered_json write(const NetworkService& service) {
  ordered_json out = ordered_json::object();
  out["name"] = service.name;
  put_optional(out, "interface", service.interface);
  out["isPhone"] = service.isPhone;
  out["enabled"] = service.enabled;
  out["disabledUnlessNeeded"] = service.disabledUnlessNeeded;
  return out;
}

ordered_json write(const Routing& routing) {
  ordered_json out = ordered_json::object();
  out["order"] = write_list(routing.order);
  put_optional(out, "primaryInterface", routing.primaryInterface);
  return out;
}

// Online becomes {"online":{"hostname":...}}. Failed carries its reason as a bare string,
// {"failed":"..."}. The other three are plain names.
ordered_json write(const TunnelStatus& status) {
  const std::string_view name = tunnel_status_names.at(status.value.index());
  return std::visit(
      Overloaded{
          [&](const TunnelStatus::Online& online) {
            return tagged(name, ordered_json::object({{"hostname", online.hostname}}));
          },
          [&](const TunnelStatus::Failed& failed) { return tagged(name, failed.reason); },
          [&](const auto&) { return name_of(name); },
      },
      status.value);
}

// Every event variant has data, so every event is written in the tagged object form.
ordered_json write(const Event& event) {
  ordered_json data = std::visit(
      Overloaded{
          [](const Event::PhoneSeen& seen) {
            return ordered_json::object({{"udid", seen.udid}, {"name", seen.name}});
          },
          [](const Event::PhoneForgotten& forgotten) {
            return ordered_json::object({{"udid", forgotten.udid}});
          },
          [](const Event::TunnelSet& set) { return ordered_json::object({{"on", set.on}}); },
          [](const Event::LinksObserved& observed) { return write_list(observed.links); },
          [](const Event::RoutingObserved& observed) { return write(observed.routing); },
          [](const Event::TunnelChanged& changed) { return write(changed.status); },
          [](const Event::ListenerFailed& failed) {
            // The one null ever written: the bind succeeded.
            ordered_json error = failed.error ? ordered_json(*failed.error) : ordered_json(nullptr);
            return ordered_json::object({{"port", failed.port}, {"error", std::move(error)}});
          },
      },
      event.value);
  // The variant's index picks its name, so a new alternative needs a name appended to
  // `event_names` at the same position.
  return tagged(event_names.at(event.value.index()), std::move(data));
}

ordered_json write(const Warning& warning) {
  ordered_json data = std::visit(
      Overloaded{
          [](const Warning::PhoneIsPrimary& primary) {
            return ordered_json::object({{"name", primary.name}});
          },
          [](const Warning::PhoneAboveNetwork& above) {
            return ordered_json::object(
                {{"phone_service", above.phone_service}, {"network", above.network}});
          },
          [](const Warning::PhoneLinkDisabled& disabled) {
            return ordered_json::object(
                {{"phone_service", disabled.phone_service}, {"name", disabled.name}});
          },
      },
      warning.value);
  return tagged(warning_names.at(warning.value.index()), std::move(data));
}

ordered_json write(const PhoneEntry& entry) {
  ordered_json out = ordered_json::object();
  out["udid"] = entry.udid;
  out["name"] = entry.name;
  out["port"] = entry.port;
  // A phone entry writes its status as a bare name. There is no tagged form for it.
  out["status"] = name_of(phone_status_names.at(static_cast<PhoneStatus::Value>(entry.status)));
  put_optional(out, "interface", entry.interface);
  put_optional(out, "ipv4", entry.ipv4);
  out["httpURL"] = entry.httpURL;
  out["socksURL"] = entry.socksURL;
  put_optional(out, "tunnelURL", entry.tunnelURL);
  put_optional(out, "error", entry.error);
  return out;
}

// Keys come out in this order because `ordered_json` keeps insertion order.
ordered_json write(const Snapshot& snapshot) {
  ordered_json out = ordered_json::object();
  out["phones"] = write_list(snapshot.phones);
  out["detected"] = write_list(snapshot.detected);
  out["warnings"] = write_list(snapshot.warnings);
  out["tunnel"] = write(snapshot.tunnel);
  out["tunnelOn"] = snapshot.tunnelOn;
  return out;
}

// Tunnel and Forget are tagged objects. Status, fixRouting and events are bare names, which
// `read_request` also accepts in the {"name":null} form.
ordered_json write(const ControlRequest& request) {
  const std::string_view name = request_names.at(request.value.index());
  return std::visit(
      Overloaded{
          [&](const ControlRequest::Tunnel& tunnel) {
            return tagged(name, ordered_json::object({{"on", tunnel.on}}));
          },
          [&](const ControlRequest::Forget& forget) {
            return tagged(name, ordered_json::object({{"udid", forget.udid}}));
          },
          [&](const auto&) { return name_of(name); },
      },
      request.value);
}

// Each member is optional and left out when empty, so an empty response is written as {}.
ordered_json write(const ControlResponse& response) {
  ordered_json out = ordered_json::object();
  if (response.status) {
    out["status"] = write(*response.status);
  }
  put_optional(out, "message", response.message);
  if (response.events) {
    out["events"] = *response.events;
  }
  put_optional(out, "error", response.error);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

// A mismatch anywhere in a line: unwinds to the public reader, which returns it as an Error, so
// nothing of the line is ever partly accepted.
struct Rejected {
  // The text after the reader's prefix, for example "\"udid\": missing".
  std::string why;
};

[[noreturn]] void reject(std::string why) { throw Rejected{std::move(why)}; }

// Builds the value of one line, failing (and so stopping the parse) on a repeated key. The
// nesting was bounded before: the parser keeps its own stack, but a value's copy and comparison
// recurse.
class StrictDom final : public nlohmann::json_sax<json> {
 public:
  // Each callback returns false to stop the parser. Only `fail` does so, and it first records the
  // reason in `error_`.
  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(value); }
  bool binary(binary_t&) override { return fail("binary value"); }
  // The new container goes into its parent like a scalar, then becomes the innermost open one.
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& name) override {
    json& object = *open_.back();
    // The key is checked against the object still being filled, so repeated keys in different
    // objects are allowed.
    if (object.contains(name)) {
      return fail("duplicate key \"" + name + "\"");
    }
    // `operator[]` inserts a null member now. The next value event overwrites it through `slot_`.
    slot_ = &object[name];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  // Keeps the parser's own message as the reason. Returning false makes sax_parse return false.
  bool parse_error(std::size_t, const std::string&, const json::exception& error) override {
    return fail(error.what());
  }

  json& root() { return root_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // Returns where the value now lives, so `open` can keep filling a container in place. A
  // container is closed before its parent receives another element, so a pointer in `open_` is
  // never moved by a later push_back.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    // The parser balances closers with openers before calling this, so `open_` is not empty here.
    open_.pop_back();
    return true;
  }
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  json root_;
  std::vector<json*> open_;  // the containers being filled, innermost last
  json* slot_ = nullptr;     // the member whose key was read last
  std::string error_;
};

// Exactly one JSON value with JSON white space around it.
json read_line(std::string_view line) {
  // The parser would skip a leading byte order mark and stop at a NUL byte as if the text ended
  // there; neither is JSON, and a raw NUL can stand nowhere in a valid line.
  if (line.starts_with("\xEF\xBB\xBF")) {
    reject("byte order mark");
  }
  if (line.find('\0') != std::string_view::npos) {
    reject("NUL byte");
  }
  // Checked on the raw bytes before parsing, because copying and comparing a deeply nested value
  // recurse.
  if (!within_json_depth(line)) {
    reject("nested too deeply");
  }
  StrictDom dom;
  // sax_parse's default strict mode fails on anything but white space after the one value. So
  // trailing data becomes a parse error and reaches the rejection here.
  if (!json::sax_parse(line.data(), line.data() + line.size(), &dom)) {
    reject(dom.error());
  }
  return std::move(dom.root());
}

// An enumeration's variant: its number and its data (nullptr for the string form).
struct Tag {
  std::size_t index;
  // Points into the parsed value, so it must not outlive the value passed to `read_tag`.
  const json* data;
};

template <std::size_t N>
Tag read_tag(const json& value, const std::array<std::string_view, N>& names) {
  std::string_view name;
  const json* data = nullptr;
  if (value.is_string()) {
    // The string form has no data. Example: "off" gives index 0 and data nullptr.
    name = value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1) {
    // The object form must have exactly one member. Example: {"online":{"hostname":"h"}} gives
    // index 3 with data pointing at the inner object, while an object with two keys is rejected.
    name = value.begin().key();
    data = &value.begin().value();
  } else {
    reject("not an enumeration");
  }
  const auto* found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) {
    reject("unknown variant \"" + std::string(name) + "\"");
  }
  return {static_cast<std::size_t>(found - names.begin()), data};
}

// A variant without data: the string form, or the object form with null.
void no_data(const Tag& tag) {
  // Accepts "status" and {"status":null}, and rejects {"status":{}}.
  if (tag.data != nullptr && !tag.data->is_null()) {
    reject("data for a variant without data");
  }
}

// A variant with data: only the object form.
const json& data_of(const Tag& tag) {
  // Rejects the bare-name form for a variant that needs data, for example "online".
  if (tag.data == nullptr) {
    reject("variant with data named without it");
  }
  return *tag.data;
}

// One field of a record as found: `value` is nullptr when the field is missing.
struct Field {
  std::string_view key;
  const json* value;

  // Null counts as absent for optional fields. Example: "interface":null gives nullopt, whereas
  // `text` on that field reports "not a string".
  [[nodiscard]] bool absent() const { return value == nullptr || value->is_null(); }
  [[noreturn]] void mismatch(std::string_view what) const {
    reject("\"" + std::string(key) + "\": " + std::string(what));
  }
};

// The fields of a record, from an object by key or from an array by position. `next` takes them
// in declared order.
class Fields {
 public:
  // A record of `count` fields whose array form holds at least the first `least` of them.
  Fields(const json& value, std::size_t count, std::size_t least) : value_(value) {
    // The array form may leave off trailing fields: with count 5 and least 1, ["u"] passes and a
    // six-element array fails. In object form, keys that are never asked for by `next` are
    // ignored.
    if (value.is_array()) {
      if (value.size() < least || value.size() > count) {
        reject("record array of " + std::to_string(value.size()) + " elements");
      }
    } else if (!value.is_object()) {
      reject("not a record");
    }
  }

  Field next(std::string_view key) {
    // The position advances on every call, even in object form, so callers must ask for every
    // field in declared order. Skipping one would shift the array form.
    const std::size_t position = position_++;
    if (value_.is_array()) {
      return {key, position < value_.size() ? &value_[position] : nullptr};
    }
    const auto found = value_.find(key);
    return {key, found == value_.end() ? nullptr : &*found};
  }

 private:
  const json& value_;
  std::size_t position_ = 0;
};

// A required field's value.
const json& required(const Field& field) {
  // Only a missing field fails here. A null value passes and is rejected by the type check of the
  // caller.
  if (field.value == nullptr) {
    field.mismatch("missing");
  }
  return *field.value;
}

std::string text(const Field& field) {
  const json& value = required(field);
  if (!value.is_string()) {
    field.mismatch("not a string");
  }
  return value.get<std::string>();
}

std::optional<std::string> optional_text(const Field& field) {
  if (field.absent()) {
    return std::nullopt;
  }
  return text(field);
}

bool boolean(const Field& field) {
  const json& value = required(field);
  if (!value.is_boolean()) {
    field.mismatch("not a boolean");
  }
  return value.get<bool>();
}

std::uint16_t port(const Field& field) {
  const json& value = required(field);
  // Only a plain integer without sign is stored as unsigned: -0, fractions and exponents are not.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535) {
    field.mismatch("not a port");
  }
  // Example: 8080 passes. 65536 exceeds the bound, and -1 is stored as a signed integer, so both
  // are rejected.
  return static_cast<std::uint16_t>(value.get<std::uint64_t>());
}

const json& list(const Field& field) {
  const json& value = required(field);
  if (!value.is_array()) {
    field.mismatch("not an array");
  }
  return value;
}

BlockReason read_block_reason(const json& value) {
  const Tag tag = read_tag(value, block_reason_names);
  no_data(tag);
  return static_cast<BlockReason>(tag.index);
}

Link read_link(const json& value) {
  // Only `udid` is required: an array of one to five elements, or an object with at least "udid".
  Fields fields(value, 5, 1);
  Link link;
  link.udid = text(fields.next("udid"));
  link.interface = optional_text(fields.next("interface"));
  link.ipv4 = optional_text(fields.next("ipv4"));
  link.resolver = optional_text(fields.next("resolver"));
  if (const Field blocked = fields.next("blocked"); !blocked.absent()) {
    link.blocked = read_block_reason(*blocked.value);
  }
  return link;
}

NetworkService read_service(const json& value) {
  // The first four fields are needed in array form. The fifth may be left off.
  Fields fields(value, 5, 4);
  NetworkService service;
  service.name = text(fields.next("name"));
  service.interface = optional_text(fields.next("interface"));
  service.isPhone = boolean(fields.next("isPhone"));
  service.enabled = boolean(fields.next("enabled"));
  // Missing means false; null is no boolean, since this field is not optional.
  if (const Field flag = fields.next("disabledUnlessNeeded"); flag.value != nullptr) {
    service.disabledUnlessNeeded = boolean(flag);
  }
  return service;
}

Routing read_routing(const json& value) {
  Fields fields(value, 2, 1);
  Routing routing;
  // Any service that does not read aborts the whole line through `Rejected`, and no partial
  // routing is returned.
  for (const json& service : list(fields.next("order"))) {
    routing.order.push_back(read_service(service));
  }
  routing.primaryInterface = optional_text(fields.next("primaryInterface"));
  return routing;
}

TunnelStatus read_tunnel_status(const json& value) {
  const Tag tag = read_tag(value, tunnel_status_names);
  // These cases follow the order of `tunnel_status_names`: off, provisioning, connecting, online,
  // failed.
  switch (tag.index) {
    case 0:
      no_data(tag);
      return {TunnelStatus::Off{}};
    case 1:
      no_data(tag);
      return {TunnelStatus::Provisioning{}};
    case 2:
      no_data(tag);
      return {TunnelStatus::Connecting{}};
    case 3: {
      Fields fields(data_of(tag), 1, 1);
      return {TunnelStatus::Online{text(fields.next("hostname"))}};
    }
    default:
      // Failed's data is the reason string itself, not a record. The field is named "failed" only
      // for the error message.
      return {TunnelStatus::Failed{text(Field{"failed", &data_of(tag)})}};
  }
}

Event read_event(const json& value) {
  const Tag tag = read_tag(value, event_names);
  // Taken before the switch, so an event given as a bare name is always rejected.
  const json& data = data_of(tag);
  switch (tag.index) {
    case 0: {
      Fields fields(data, 2, 2);
      Event::PhoneSeen seen;
      seen.udid = text(fields.next("udid"));
      seen.name = text(fields.next("name"));
      return {std::move(seen)};
    }
    case 1: {
      Fields fields(data, 1, 1);
      return {Event::PhoneForgotten{text(fields.next("udid"))}};
    }
    case 2: {
      Fields fields(data, 1, 1);
      return {Event::TunnelSet{boolean(fields.next("on"))}};
    }
    case 3: {
      Event::LinksObserved observed;
      // The data of linksObserved is a bare array of links, matching how it is written.
      for (const json& link : list(Field{"linksObserved", &data})) {
        observed.links.push_back(read_link(link));
      }
      return {std::move(observed)};
    }
    case 4:
      return {Event::RoutingObserved{read_routing(data)}};
    case 5:
      return {Event::TunnelChanged{read_tunnel_status(data)}};
    // Index 6, listenerFailed. Both fields are needed in array form, but "error" may be null,
    // which reads as no error.
    default: {
      Fields fields(data, 2, 2);
      Event::ListenerFailed failed;
      failed.port = port(fields.next("port"));
      failed.error = optional_text(fields.next("error"));
      return {std::move(failed)};
    }
  }
}

Warning read_warning(const json& value) {
  const Tag tag = read_tag(value, warning_names);
  switch (tag.index) {
    case 0: {
      Fields fields(data_of(tag), 1, 1);
      return {Warning::PhoneIsPrimary{text(fields.next("name"))}};
    }
    case 1: {
      Fields fields(data_of(tag), 2, 2);
      Warning::PhoneAboveNetwork above;
      above.phone_service = text(fields.next("phone_service"));
      above.network = text(fields.next("network"));
      return {std::move(above)};
    }
    // Index 2, phoneLinkDisabled, the last warning name.
    default: {
      Fields fields(data_of(tag), 2, 2);
      Warning::PhoneLinkDisabled disabled;
      disabled.phone_service = text(fields.next("phone_service"));
      disabled.name = text(fields.next("name"));
      return {std::move(disabled)};
    }
  }
}

ControlRequest read_request(const json& value) {
  const Tag tag = read_tag(value, request_names);
  switch (tag.index) {
    case 0:
      no_data(tag);
      return {ControlRequest::Status{}};
    case 1: {
      Fields fields(data_of(tag), 1, 1);
      return {ControlRequest::Tunnel{boolean(fields.next("on"))}};
    }
    case 2: {
      Fields fields(data_of(tag), 1, 1);
      return {ControlRequest::Forget{text(fields.next("udid"))}};
    }
    case 3:
      no_data(tag);
      return {ControlRequest::FixRouting{}};
    default:
      no_data(tag);
      return {ControlRequest::Events{}};
  }
}

}  // namespace

// Counts bracket nesting outside strings only, and a backslash there skips the next byte. Example:
// ["[["] reaches depth 1. This checks nothing else; an unbalanced closer only lowers the count and
// is left for the parser to reject.
bool within_json_depth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char byte : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        in_string = false;
      }
    } else if (byte == '"') {
      in_string = true;
    } else if (byte == '[' || byte == '{') {
      if (++depth > max_json_depth) {
        return false;
      }
    } else if (byte == ']' || byte == '}') {
      --depth;
    }
  }
  return true;
}

std::string compact_json(const ordered_json& value) {
  // An indent of -1 keeps the output on one line. The replace handler writes U+FFFD for invalid
  // UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string event_json(const Event& event) { return compact_json(write(event)); }

std::string response_json(const ControlResponse& response) { return compact_json(write(response)); }

Result<std::string> request_json(const ControlRequest& request) {
  try {
    // The strict handler throws type_error on invalid UTF-8 in any string, which is turned into an
    // Error here, so no request is sent with text changed.
    return write(request).dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::type_error&) {
    return Error::text("the request holds text that is not UTF-8");
  }
}

Result<Warning> parse_warning(std::string_view text) {
  try {
    // Only `Rejected` is turned into an Error. Any other exception passes through to the caller.
    return read_warning(read_line(text));
  } catch (const Rejected& rejected) {
    return Error::text("unreadable warning: " + rejected.why);
  }
}

Result<Event> parse_event(std::string_view line) {
  try {
    return read_event(read_line(line));
  } catch (const Rejected& rejected) {
    return Error::text("unreadable event: " + rejected.why);
  }
}

Result<ControlRequest> parse_request(std::string_view line) {
  try {
    return read_request(read_line(line));
  } catch (const Rejected& rejected) {
    return Error::text("unreadable request: " + rejected.why);
  }
}

}  // namespace lanternquill::state
