#include "platform/usbmux/usbmux.hpp"
#include "platform/platform.hpp"

#include "os/os.hpp"
#include "platform/plist/plist.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>

namespace lanternquill::platform {
namespace usbmux {
namespace {

// Inside this file failures travel as ErrorException; each public entry point turns them back
// into the error of its result.
[[noreturn]] void fail(std::string message) { throw ErrorException(Error::text(std::move(message))); }

template <class T>
T take(Result<T> result) {
  return std::move(result).value();  // throws the error as ErrorException
}

template <class Body>
auto catching(Body body) -> Result<decltype(body())> {
  try {
    return body();
  } catch (const ErrorException& failure) {
    return failure.error();
  }
}

constexpr const char* client_name = "lanternquill";
constexpr std::size_t usbmux_header_size = 16;
constexpr std::size_t lockdown_header_size = 4;

using Clock = std::chrono::steady_clock;

// When an exchange must be over: each send and receive gets at most `socket_limit`, and none of
// them runs past the deadline of the whole exchange (when there is one).
class ExchangeDeadline {
 public:
  ExchangeDeadline() = default;
  explicit ExchangeDeadline(std::chrono::milliseconds limit) : limit_(limit), at_(Clock::now() + limit) {}

  // The limit of one step, and whether it is the rest of the exchange's time: then a time-out
  // of the step is the exchange's deadline.
  struct Step {
    std::chrono::milliseconds limit;
    bool up_to_deadline = false;
  };

  // The next step; fails once the deadline has passed.
  [[nodiscard]] Step step() const {
    if (!at_) {
      return {socket_limit, false};
    }
    // Rounded up, so that a step never ends before the deadline by the rounding.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now());
    if (left.count() <= 0) {
      passed();
    }
    if (left <= socket_limit) {
      return {left, true};
    }
    return {socket_limit, false};
  }

  // Gives the socket's sends and receives the limit of the next step.
  [[nodiscard]] Step limit(int fd) const {
    const Step next = step();
    if (auto limited = os::set_time_limits(fd, next.limit); !limited) {
      throw ErrorException(limited.error());
    }
    return next;
  }

  // A step that timed out: the deadline's failure when the step ran up to the deadline, or the
  // deadline has passed meanwhile. (The socket's time-out may fire a little before the instant
  // itself: it counts in the kernel's ticks from when the step began.)
  void timed_out(const Step& step) const {
    if (at_ && (step.up_to_deadline || Clock::now() >= *at_)) {
      passed();
    }
  }

 private:
  [[noreturn]] void passed() const {
    fail("usbmuxd and the phone did not answer within " + std::to_string(limit_.count()) + " ms");
  }

  std::chrono::milliseconds limit_{0};
  std::optional<Clock::time_point> at_;
};

void send_all(int fd, std::string_view bytes, const ExchangeDeadline& deadline) {
  const auto step = deadline.limit(fd);
  if (auto sent = os::write_all(fd, bytes); !sent) {
    if (sent.error().os_number() == EAGAIN) {
      deadline.timed_out(step);
    }
    throw ErrorException(sent.error());
  }
}

// Exactly `size` bytes of a reply, however the stream splits them.
std::string receive_exact(int fd, std::size_t size, const ExchangeDeadline& deadline) {
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const auto step = deadline.limit(fd);
    const ssize_t got = ::recv(fd, bytes.data() + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      const Error failure = Error::os();
      if (failure.os_number() == EAGAIN) {
        deadline.timed_out(step);
      }
      throw ErrorException(failure);
    }
    if (got == 0) {
      fail("the connection closed before the whole reply arrived");
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::string little_endian(std::uint32_t value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
          static_cast<char>(value >> 24)};
}

std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::uint32_t read_u32(std::string_view bytes, bool little) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[little ? 3 - i : i]);
    value = (value << 8) | byte;
  }
  return value;
}

// The XML document of `fixed` followed by `entries`.
std::string request(plist::Dictionary fixed, const plist::Dictionary& entries,
                    std::size_t header_size) {
  for (const plist::Entry& entry : entries) {
    fixed.set(entry.key, entry.value);
  }
  std::string payload = take(plist::write_xml(fixed));
  if (payload.size() > std::numeric_limits<std::uint32_t>::max() - header_size) {
    fail("the request is too large to send");
  }
  return payload;
}

void check_reply_size(std::uint64_t size, const char* peer) {
  if (size > max_reply_bytes) {
    fail(std::string(peer) + " announced a reply of " + std::to_string(size) +
         " bytes; replies over 16 MiB are refused");
  }
}

plist::Dictionary dictionary_of(std::string_view payload) {
  plist::Value value = take(plist::read(payload));
  auto* dictionary = value.get<plist::Dictionary>();
  if (dictionary == nullptr) {
    fail("not a plist dictionary");
  }
  return std::move(*dictionary);
}

plist::Dictionary usbmux_round(int socket, const plist::Dictionary& entries, const ExchangeDeadline& deadline) {
  const std::string payload = request(
      {{"ClientVersionString", client_name}, {"ProgName", client_name}}, entries, usbmux_header_size);
  const auto length = static_cast<std::uint32_t>(payload.size() + usbmux_header_size);
  send_all(socket,
           little_endian(length) + little_endian(1) + little_endian(8) + little_endian(1) + payload,
           deadline);
  const std::string header = receive_exact(socket, usbmux_header_size, deadline);
  // Only the length is read; version, type and tag of a reply are not checked.
  const std::uint32_t whole = read_u32(header, true);
  const std::size_t size = whole > usbmux_header_size ? whole - usbmux_header_size : 0;
  check_reply_size(size, "usbmuxd");
  return dictionary_of(receive_exact(socket, size, deadline));
}

plist::Dictionary lockdown_round(int socket, const plist::Dictionary& entries, const ExchangeDeadline& deadline) {
  const std::string payload = request({{"Label", client_name}}, entries, lockdown_header_size);
  send_all(socket, big_endian(static_cast<std::uint32_t>(payload.size())) + payload, deadline);
  const std::uint32_t size = read_u32(receive_exact(socket, lockdown_header_size, deadline), false);
  check_reply_size(size, "lockdownd");
  return dictionary_of(receive_exact(socket, size, deadline));
}

// The device id of the first device-list entry whose serial matches `udid`.
std::optional<std::uint64_t> device_id(const plist::Dictionary& reply, std::string_view udid) {
  const auto* value = reply.find("DeviceList");
  const auto* list = value == nullptr ? nullptr : value->get<plist::Array>();
  if (list == nullptr) {
    return std::nullopt;
  }
  const std::string wanted = normalize_serial(udid);
  for (const plist::Value& entry : *list) {
    const auto* properties = entry.find("Properties");
    // find() gives nothing for a value that is not a dictionary.
    const auto* serial = properties == nullptr ? nullptr : properties->find("SerialNumber");
    const auto* text = serial == nullptr ? nullptr : serial->get<std::string>();
    if (text == nullptr || normalize_serial(*text) != wanted) {
      continue;
    }
    // The first match decides, also when its id is unusable.
    const auto* id = entry.find("DeviceID");
    const auto* number = id == nullptr ? nullptr : id->get<plist::Integer>();
    return number == nullptr ? std::nullopt : number->to_unsigned();
  }
  return std::nullopt;
}

os::Fd connect_to(const std::filesystem::path& path, const ExchangeDeadline& deadline) {
  const auto address = take(os::unix_address(path.native()));
  const auto step = deadline.step();
  auto connected = os::connect_unix(address, step.limit);
  if (!connected && connected.error().os_number() == ETIMEDOUT) {
    deadline.timed_out(step);
  }
  return take(std::move(connected));
}

std::string ask_name(std::string_view udid, const std::filesystem::path& path, const ExchangeDeadline& deadline) {
  std::optional<std::uint64_t> id;
  {
    const os::Fd listing = connect_to(path, deadline);
    id = device_id(usbmux_round(listing.get(), {{"MessageType", "ListDevices"}}, deadline), udid);
  }  // closed before the second connection opens
  if (!id) {
    fail("usbmuxd does not list " + std::string(udid));
  }
  const os::Fd connection = connect_to(path, deadline);
  const int socket = connection.get();
  const plist::Dictionary connected = usbmux_round(
      socket, {{"MessageType", "Connect"}, {"DeviceID", *id}, {"PortNumber", lockdown_port}}, deadline);
  const auto* number = connected.find("Number");
  if (number == nullptr || number->get<plist::Integer>() == nullptr ||
      *number->get<plist::Integer>() != plist::Integer(0)) {
    fail("usbmuxd refused to connect to " + std::string(udid) + "'s lockdownd");
  }
  // From here on the connection carries lockdownd's frames.
  lockdown_round(socket, {{"Request", "QueryType"}}, deadline);
  const plist::Dictionary answer =
      lockdown_round(socket, {{"Request", "GetValue"}, {"Key", "DeviceName"}}, deadline);
  const auto* value = answer.find("Value");
  const auto* name = value == nullptr ? nullptr : value->get<std::string>();
  if (name == nullptr) {
    fail(std::string(udid) + " did not tell its name");
  }
  return *name;
}

}  // namespace

Result<std::string> device_name(std::string_view udid, const std::filesystem::path& usbmuxd_socket,
                                std::chrono::milliseconds limit) {
  try {
    return ask_name(udid, usbmuxd_socket, ExchangeDeadline(limit));
  } catch (const ErrorException& failure) {
    return failure.error();
  }
}

Result<std::string> device_name(std::string_view udid) {
  return device_name(udid, SystemPaths{}.usbmuxd_socket);
}

Result<plist::Dictionary> usbmux_exchange(int fd, const plist::Dictionary& entries) {
  return catching([&] { return usbmux_round(fd, entries, ExchangeDeadline()); });
}

Result<plist::Dictionary> lockdown_exchange(int fd, const plist::Dictionary& entries) {
  return catching([&] { return lockdown_round(fd, entries, ExchangeDeadline()); });
}

Result<plist::Dictionary> plist_dictionary(std::string_view payload) {
  return catching([&] { return dictionary_of(payload); });
}

std::string normalize_serial(std::string_view text) {
  std::string normal;
  normal.reserve(text.size());
  for (const char c : text) {
    if (c == '-') {
      continue;
    }
    normal.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return normal;
}

}  // namespace usbmux

std::optional<std::string> phone_name(std::string_view udid,
                                      const std::filesystem::path& usbmuxd_socket) {
  if (udid.starts_with("dev-")) {
    return "Dev link (" + std::string(udid.substr(4)) + ")";
  }
  auto name = usbmux::device_name(udid, usbmuxd_socket);
  if (!name) {
    return std::nullopt;
  }
  return std::move(*name);
}

std::optional<std::string> phone_name(std::string_view udid) {
  return phone_name(udid, SystemPaths{}.usbmuxd_socket);
}

}  // namespace lanternquill::platform
