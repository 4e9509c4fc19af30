// The control socket: binding "control.sock", the accept loop, one request per connection, and
// the handling of each request.
#include "engine/detail/control.hpp"
#include "engine/detail/loop.hpp"
#include "engine/detail/record.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/write.hpp>

#include <unistd.h>

#include <array>
#include <cerrno>

namespace lanternquill {
namespace engine {

namespace {

// Bytes a client sends after its first LF are never used; reading stops there.
asio::awaitable<bool> read_line(ControlSocket& socket, RequestLineReader& reader) {
  // One 8 KiB chunk is reused for every read; the reader copies out what it keeps, so the buffer
  // never needs to hold the whole line.
  std::array<char, 8192> buffer{};
  while (!reader.complete()) {
    auto [failed, count] = co_await socket.async_read_some(asio::buffer(buffer), runtime::use_tuple);
    // Bytes are fed before the error is looked at, because a read can return data together with
    // the end of the stream.
    if (count > 0) {
      reader.feed(std::string_view(buffer.data(), count));
    }
    // The end of the stream completes the line with whatever arrived, even with no LF; any other
    // error ends the read with false and no line.
    if (failed == asio::error::eof) {
      reader.finish();
    } else if (failed) {
      co_return false;
    }
  }
  co_return true;
}

// Writes the reply line (a failure is ignored) and closes the connection.
asio::awaitable<void> reply(ControlSocket& socket, ControlResponse response) {
  std::string line = state::response_json(response);
  line.push_back('\n');
  auto writing = asio::async_write(socket, asio::buffer(line), runtime::use_tuple);
  // The write's outcome is awaited but never checked: a client that went away still gets its
  // socket shut down below.
  co_await std::move(writing);
  boost::system::error_code ignored;
  socket.shutdown(ControlSocket::shutdown_both, ignored);
}

std::shared_ptr<Platform> current_platform(const Inner& inner) {
  // The shared pointer is copied under the lock, so the platform stays alive for the caller even
  // if another one is plugged in meanwhile.
  std::lock_guard lock(inner.platform.mutex);
  return inner.platform.value;
}

asio::awaitable<ControlResponse> forget(Engine self, std::string udid) {
  ControlResponse response;
  const auto current = self.inner()->state_tx.get();
  // Looks the udid up among the phone entries of the current state; an unknown udid and a phone in
  // the ready status both get an error and no event is sent.
  const auto rows = state::phone_entries(*current, std::nullopt);
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const PhoneEntry& entry) { return entry.udid == udid; });
  if (row == rows.end()) {
    response.error = "no phone " + udid;
    co_return response;
  }
  if (row->status == PhoneStatus::ready) {
    response.error = "unplug " + row->name + " or turn off its Personal Hotspot first, then forget it";
    co_return response;
  }
  Event forgotten{Event::PhoneForgotten{std::move(udid)}};
  auto forgetting = self.send_and_wait(std::move(forgotten));
  co_await std::move(forgetting);
  // The snapshot is taken after the event loop acknowledged the event, so it already lacks the
  // forgotten phone.
  response.status = state::snapshot(self.state());
  co_return response;
}

asio::awaitable<ControlResponse> fix_routing(Engine self) {
  ControlResponse response;
  auto platform = current_platform(*self.inner());
  // The lambda holds its own copy of the platform pointer, which keeps the platform alive while
  // the job runs on the blocking pool.
  auto repair_job = [platform] { return platform->fix_routing(); };
  auto repairing = runtime::run_blocking(std::move(repair_job));
  auto repaired = co_await std::move(repairing);
  // Two layers can fail: the outer one is the blocking job itself, the inner one is the platform's
  // own report that the repair failed.
  if (!repaired) {
    response.error = repaired.error().message();
    co_return response;
  }
  if (!*repaired) {
    response.error = repaired->error().message();
    co_return response;
  }
  // Re-read the routing so that the warnings follow the repair before the reply goes out.
  auto routing = observe_routing(self, platform);
  co_await std::move(routing);
  response.message = std::move(**repaired);
  co_return response;
}

asio::awaitable<ControlResponse> answer(Engine self, ControlRequest request) {
  ControlResponse response;
  // Each request kind is handled in place; anything not matched below, the status request, gets a
  // snapshot of the current state.
  if (const auto* tunnel = std::get_if<ControlRequest::Tunnel>(&request.value)) {
    Event set{Event::TunnelSet{tunnel->on}};
    auto switching = self.send_and_wait(std::move(set));
    co_await std::move(switching);
    response.status = state::snapshot(self.state());
  } else if (auto* phone = std::get_if<ControlRequest::Forget>(&request.value)) {
    auto forgetting = forget(self, std::move(phone->udid));
    response = co_await std::move(forgetting);
  } else if (std::holds_alternative<ControlRequest::FixRouting>(request.value)) {
    auto repairing = fix_routing(self);
    response = co_await std::move(repairing);
  } else if (std::holds_alternative<ControlRequest::Events>(request.value)) {
    // The recent lines are copied while the lock is held, so the event loop cannot change the list
    // mid-copy.
    std::lock_guard lock(self.inner()->recent.mutex);
    const auto& lines = self.inner()->recent.value;
    response.events.emplace(lines.begin(), lines.end());
  } else {
    response.status = state::snapshot(*self.inner()->state_tx.get());
  }
  co_return response;
}

// A live engine answers, or has its queue full for a whole second; a stale socket refuses.
bool someone_listens(const os::UnixAddress& address) {
  const auto probe = os::connect_unix(address, std::chrono::seconds(1));
  // A refused or missing socket is stale; only a connection or a one-second timeout means a live
  // engine.
  return probe || probe.error().os_number() == ETIMEDOUT;
}

}  // namespace

bool peer_allowed(const std::optional<os::PeerCredentials>& peer, uid_t own) {
  // Unreadable credentials (an empty optional) are refused, like any user other than the owner or
  // root.
  return peer && (peer->uid == own || peer->uid == 0);
}

std::filesystem::path control_socket_path(const std::filesystem::path& dir) { return dir / "control.sock"; }

Result<runtime::Listener> bind_control_socket(const std::filesystem::path& dir, const asio::any_io_executor& executor) {
  const auto path = control_socket_path(dir);
  // A path with a NUL inside cannot name a socket file, so it fails with EINVAL before any address
  // is built.
  if (path.native().find('\0') != std::string::npos) {
    return Error::os(EINVAL);
  }
  auto address = os::unix_address(path.native());
  if (!address) {
    return address.error();
  }
  // Single-instance test: somebody answering there is another engine.
  if (someone_listens(*address)) {
    return Error::text("LanternQuill is already running");
  }
  ::unlink(path.c_str());
  auto socket = os::listen_unix(*address);
  if (!socket) {
    return socket.error();
  }
  set_mode(path, 0600);
  return runtime::Listener::make(executor, std::move(*socket), {std::chrono::milliseconds(50), {}});
}

asio::awaitable<void> serve_control(runtime::Listener listener, Engine engine,
                                    std::chrono::steady_clock::duration time_limit) {
  const auto executor = engine.executor();
  for (;;) {
    auto connection = co_await listener.accept();
    ControlSocket socket(executor);
    boost::system::error_code failed;
    socket.assign(asio::local::stream_protocol(), connection.get(), failed);
    if (failed) {
      continue;
    }
    // The descriptor is released only after the socket took it, so exactly one owner closes it.
    connection.release();
    engine.inner()->tasks.spawn(executor, serve_control_client(std::move(socket), engine, time_limit));
  }
}

asio::awaitable<void> serve_control_client(ControlSocket socket, Engine engine,
                                           std::chrono::steady_clock::duration time_limit) {
  ControlResponse response;
  if (!peer_allowed(os::peer_credentials(socket.native_handle()), ::geteuid())) {
    // Told, so that the companion says why instead of blaming a dead engine.
    response.error = std::string(refused_peer_text);
    auto refusing = reply(socket, std::move(response));
    co_await std::move(refusing);
    co_return;
  }
  RequestLineReader reader;
  const auto executor = co_await asio::this_coro::executor;
  // A client too slow with its line has its connection closed, which ends the read.
  runtime::Expiry deadline(executor, time_limit, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto reading = read_line(socket, reader);
  const bool read = co_await std::move(reading);
  // The deadline is checked first: a read that ended because the expiry closed the socket counts
  // as too slow, even if it returned true.
  if (!deadline.disarm() || !read) {
    co_return;  // too slow, or the read failed: no reply
  }
  // A line that is not UTF-8 ends here with no reply; a line that does not parse, or is too long,
  // gets the unknown-request error.
  const auto verdict = read_request(reader);
  switch (verdict.kind) {
    case RequestVerdict::no_reply:
      co_return;
    case RequestVerdict::unknown:
      response.error = std::string(unknown_request_text);
      break;
    case RequestVerdict::request: {
      auto handling = engine.handle_request(*verdict.value);
      response = co_await std::move(handling);
      break;
    }
  }
  auto replying = reply(socket, std::move(response));
  co_await std::move(replying);
}

bool RequestLineReader::feed(std::string_view bytes) {
  if (complete_) {
    return true;
  }
  const auto end = bytes.find('\n');
  const auto taken = end == std::string_view::npos ? bytes : bytes.substr(0, end + 1);
  // Example: with 1048570 bytes kept and 10 more without an LF, 1048580 exceeds 1048576, so the
  // line is dropped and marked too long.
  if (line_.size() + taken.size() > max_request_line) {
    too_long_ = true;
    complete_ = true;
    // Swapping with an empty string frees the memory, which clear() might keep.
    std::string().swap(line_);
    return true;
  }
  line_.append(taken);
  // Without an LF the whole chunk is kept and more is awaited; with one, the LF is kept and the
  // rest of the chunk is dropped.
  complete_ = end != std::string_view::npos;
  return complete_;
}

RequestVerdict read_request(const RequestLineReader& reader) {
  // Too long wins over every other check, because the text it would have checked was already
  // dropped.
  if (reader.too_long()) {
    return {RequestVerdict::unknown, std::nullopt};
  }
  if (!utf8::valid(reader.line())) {
    return {RequestVerdict::no_reply, std::nullopt};
  }
  auto request = state::parse_request(reader.line());
  if (!request) {
    return {RequestVerdict::unknown, std::nullopt};
  }
  return {RequestVerdict::request, std::move(*request)};
}


}  // namespace engine

boost::asio::awaitable<ControlResponse> Engine::handle_request(ControlRequest request) const {
  // Every request, from the control socket or elsewhere, goes through the same dispatch.
  return engine::answer(*this, std::move(request));
}

}  // namespace lanternquill
