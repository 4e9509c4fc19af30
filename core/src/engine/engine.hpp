// The engine module: the data folder with its lock, secret and decision log, the event loop that
// applies every change of state, reconciliation of listeners and relay routes, the phone monitor
// and the control socket.
//
// The engine reaches the platform, the proxy listeners and the tunnel registry through the seams
// handed to `Engine::start`, so it runs with whatever implementations exist and with fakes in
// tests.
#pragma once

#include "runtime/runtime.hpp"
#include "state/state.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <utility>
#include <vector>

namespace lanternquill {

class Engine;

namespace engine {

namespace asio = boost::asio;
using ControlSocket = asio::local::stream_protocol::socket;
using ControlAcceptor = asio::local::stream_protocol::acceptor;

/// Owns one file descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

/// The `write(2)` the decision log uses; tests hand in one that fails.
using WriteFn = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

/// The decision log, open for appending. Lines are handed to the operating system with plain
/// writes, without user-space buffering. After an append that failed part-way, the next append
/// starts with a line end, so a fragment never glues onto the next decision. Not thread-safe:
/// the event loop is its only writer.
class LogFile {
 public:
  explicit LogFile(UniqueFd fd, WriteFn write = {});

  /// Writes the event's compact JSON and one LF.
  Result<void> append(const Event& event);

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
  WriteFn write_;
  bool at_line_start_ = true;
};

/// Where 32 random bytes for a new secret come from; a failure fails `Engine::open`.
using RandomSource = std::function<Result<void>(std::uint8_t* data, std::size_t size)>;

/// The operating system's cryptographically secure random source.
Result<void> system_random(std::uint8_t* data, std::size_t size);

/// The decision events of a log file, in file order. Lines that do not read as an event are
/// skipped; an unreadable or missing file gives an empty list. Never fails.
std::vector<Event> read_log(const std::filesystem::path& path);

/// Opens (creating it if missing) the decision log for appending, sets it to 0600 and makes sure
/// that it ends with a line end.
Result<UniqueFd> open_log_for_append(const std::filesystem::path& path);

/// The secret stored in "secret" of `dir` when it holds exactly 32 bytes; otherwise a new one
/// from `random`, stored through "secret.tmp" (created 0600, synced, renamed over "secret").
Result<Secret> load_or_make_secret(const std::filesystem::path& dir, const RandomSource& random = system_random);

/// The current UTC time as YYYY-MM-DDTHH:MM:SSZ. Never fails.
std::string now_iso8601();

/// `seconds` since 1970-01-01T00:00:00 UTC as YYYY-MM-DDTHH:MM:SSZ (negative counts as 0).
std::string format_iso8601(std::int64_t seconds);

/// Sets the permission bits of `path`; any failure is ignored.
void set_mode(const std::filesystem::path& path, unsigned mode) noexcept;

/// What the engine asks of the operating system. Every call may block and is made on the
/// blocking pool, possibly from several threads at once: implementations must be thread-safe.
class Platform {
 public:
  virtual ~Platform() = default;
  /// The phone links attached now, sorted by udid.
  virtual std::vector<Link> links() = 0;
  /// The network-service order, or nothing when it cannot be read.
  virtual std::optional<Routing> routing() = 0;
  /// The name the phone's owner gave it, or nothing.
  virtual std::optional<std::string> phone_name(const std::string& udid) = 0;
  /// Repairs the routing: the report of what changed (or that nothing needed it), or the
  /// failure's text.
  virtual Result<std::string> fix_routing() = 0;
};

/// A platform that sees nothing and can repair nothing.
std::shared_ptr<Platform> empty_platform();

/// The relay tunnel registry as the engine drives it.
class TunnelRegistry {
 public:
  virtual ~TunnelRegistry() = default;
  /// The wanted routes (route label -> udid), or nothing when remote access is off or no phone
  /// is known. Called on every reconcile, from the event loop only.
  virtual void update(std::optional<std::map<std::string, std::string>> routes) = 0;
};

/// Starts the proxy listener task of one known phone's port.
using ListenerFactory = std::function<runtime::AbortOnDrop(const Engine& engine, std::string udid, std::uint16_t port)>;

/// Makes the engine's tunnel registry; called once by `Engine::start`.
using TunnelFactory = std::function<std::shared_ptr<TunnelRegistry>(const Engine& engine)>;

/// The implementations `Engine::start` plugs in. Empty members mean: the empty platform, no
/// listeners, a registry that ignores its routes.
struct Seams {
  std::shared_ptr<Platform> platform;
  ListenerFactory listen;
  TunnelFactory tunnel;
};

/// The engine's timings; tests shorten them.
struct Timing {
  std::chrono::steady_clock::duration monitor_period = std::chrono::seconds(2);
  /// How long a control client may take to send its request line before it is dropped.
  std::chrono::steady_clock::duration request_time_limit = std::chrono::seconds(10);
};

/// A value behind its own lock.
template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value;
};

/// One queued event with the acknowledgement its sender may wait for.
using QueueItem = std::pair<Event, std::optional<runtime::Ack>>;
using EventQueue = runtime::Queue<QueueItem>;

/// The receiving side of the event queue. Dropping it closes the queue: later events are
/// dropped and their senders released at once.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  ~EventReceiver();

  /// The next item; absent once the queue is closed.
  asio::awaitable<std::optional<QueueItem>> pop();

 private:
  std::shared_ptr<EventQueue> queue_;
};

/// What `Engine::start` takes over, once.
struct Startup {
  EventReceiver events_rx;
  LogFile log;
};

/// The recent-events list keeps at most this many lines.
inline constexpr std::size_t recent_limit = 300;

/// The record behind every `Engine` handle.
struct Inner {
  Inner(std::filesystem::path dir, State opening, std::shared_ptr<EventQueue> queue, Startup startup, UniqueFd lock);
  ~Inner();
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  std::filesystem::path dir;
  runtime::Watch<State> state_tx;
  std::shared_ptr<EventQueue> events_tx;
  Guarded<std::optional<Startup>> startup;
  Guarded<std::deque<std::string>> recent;
  UniqueFd lock;
  /// The platform plugged in by `Engine::start` (the empty one before); used by the requests.
  Guarded<std::shared_ptr<Platform>> platform;
  /// The executor `Engine::start` runs the engine's tasks on (none before).
  Guarded<asio::any_io_executor> executor;
};

/// Port -> the handle of that port's listener task. Owned by the event loop alone.
using ListenerTable = std::map<std::uint16_t, runtime::AbortOnDrop>;

}  // namespace engine

/// The handle on one engine. Copies are cheap and reach the same record. Thread-safe.
class Engine {
 public:
  explicit Engine(std::shared_ptr<engine::Inner> inner) : inner_(std::move(inner)) {}

  /// Opens the engine on its data folder: creates the folder (0700), takes the exclusive lock
  /// on "lock", loads or makes the secret and replays "events.jsonl" into the opening state.
  /// Blocking.
  static Result<Engine> open(std::filesystem::path dir);

  /// Binds the control socket and spawns the event loop, the phone monitor and the control
  /// accept loop on `executor`. Succeeds at most once per engine.
  [[nodiscard]] Result<void> start(const boost::asio::any_io_executor& executor, engine::Seams seams = {},
                                   engine::Timing timing = {}) const;

  /// Posts an event without waiting. Never fails; dropped once the queue is closed.
  void send(Event event) const;

  /// Posts an event and waits until the event loop has applied, logged, published and
  /// reconciled it (or dropped it).
  [[nodiscard]] boost::asio::awaitable<void> send_and_wait(Event event) const;

  /// A copy of the published state.
  [[nodiscard]] State state() const;

  /// Brings the listeners and the tunnel's routes in line with `state`. Event loop only.
  void reconcile(const State& state, engine::ListenerTable& listeners, const engine::ListenerFactory& listen,
                 engine::TunnelRegistry& tunnel) const;

  /// The provider of one phone's upstream, computed from the latest state on every call.
  [[nodiscard]] UpstreamProvider upstream_provider(std::string udid) const;

  /// Answers one control request.
  [[nodiscard]] boost::asio::awaitable<ControlResponse> handle_request(ControlRequest request) const;

  /// The executor the started engine runs on; listeners and requests are spawned on it.
  [[nodiscard]] boost::asio::any_io_executor executor() const;

  [[nodiscard]] const std::shared_ptr<engine::Inner>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<engine::Inner> inner_;
};

namespace engine {

/// The reply text for a request line that does not read as a request.
inline constexpr std::string_view unknown_request_text = "unknown request; update the lanternquill CLI and app together";

/// Applies every queued event in order: reduce, and when the state changed, log a decision,
/// record a recent line, publish and reconcile; then acknowledge. Ends when the queue closes.
asio::awaitable<void> event_loop(Engine engine, EventReceiver events, LogFile log,
                                 std::shared_ptr<TunnelRegistry> tunnel, ListenerFactory listen);

/// Observes the links, names new phones and observes the routing, once per `period`.
asio::awaitable<void> watch_phones(Engine engine, std::shared_ptr<Platform> platform,
                                   std::chrono::steady_clock::duration period);

/// Reads the routing on the blocking pool and, when there is one, posts it and waits for it.
asio::awaitable<void> observe_routing(Engine engine, std::shared_ptr<Platform> platform);

/// Blocking-pool job: the phone's name as the platform reads it.
std::optional<std::string> phone_name_job(Platform& platform, const std::string& udid);

/// "iPhone " and the last four characters (code points) of the udid.
std::string fallback_phone_name(std::string_view udid);

/// A Unix-domain socket address: a path, or a name in the abstract namespace (leading NUL).
struct LocalAddress {
  sockaddr_un address{};
  socklen_t size = 0;
};

/// The address of `name`; fails when it does not fit a socket address.
Result<LocalAddress> local_address(std::string_view name);

/// True when a plain blocking connect to `address` succeeds.
bool someone_listens(const LocalAddress& address);

/// A listening stream socket bound to `address`, registered with the runtime. O_CLOEXEC.
Result<ControlAcceptor> listen_local(const LocalAddress& address, const asio::any_io_executor& executor);

/// The next accepted connection (O_CLOEXEC). Failed accepts are retried, after a short pause
/// when the process is short of descriptors or memory.
asio::awaitable<ControlSocket> accept_local(ControlAcceptor& acceptor);

/// True when the peer of `socket` runs as our own user.
bool same_user(ControlSocket& socket);

/// Binds the listening control socket "control.sock" in `dir` (mode 0600), replacing a stale
/// one; fails with "LanternQuill is already running" when another engine answers there.
Result<ControlAcceptor> bind_control_socket(const std::filesystem::path& dir, const asio::any_io_executor& executor);

/// Accepts control connections for ever, each served by its own task.
asio::awaitable<void> serve_control(ControlAcceptor acceptor, Engine engine,
                                    std::chrono::steady_clock::duration time_limit);

/// Serves exactly one request on one connection: one line in, one reply line out, then closes.
/// A peer of another user is refused; one that takes longer than `time_limit` to send its line
/// is dropped without a reply.
asio::awaitable<void> serve_control_client(ControlSocket socket, Engine engine,
                                           std::chrono::steady_clock::duration time_limit);

/// The longest request line read; a longer one is answered as an unknown request.
inline constexpr std::size_t max_request_line = std::size_t{1} << 20;

/// Collects one request line from the bytes a client sends: up to and including the first LF,
/// or everything up to the end of its stream. Pure.
class RequestLineReader {
 public:
  /// Takes the next bytes; returns true once the line is complete (LF seen, or longer than
  /// `max_request_line`). Bytes after the first LF are never kept.
  bool feed(std::string_view bytes);
  /// The end of the client's stream: whatever was sent is the line.
  void finish() noexcept { complete_ = true; }

  [[nodiscard]] bool complete() const noexcept { return complete_; }
  [[nodiscard]] bool too_long() const noexcept { return too_long_; }
  [[nodiscard]] const std::string& line() const noexcept { return line_; }

 private:
  std::string line_;
  bool complete_ = false;
  bool too_long_ = false;
};

/// How a complete request line is answered: not at all (not UTF-8), with the unknown-request
/// error, or by handling the request.
struct RequestVerdict {
  enum Kind { no_reply, unknown, request } kind = unknown;
  std::optional<ControlRequest> value;
};

RequestVerdict read_request(const RequestLineReader& reader);

}  // namespace engine
}  // namespace lanternquill
