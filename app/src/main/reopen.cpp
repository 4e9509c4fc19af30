// The hand-over between two copies on one data folder: the running copy takes re-open requests
// on a local socket named for its user and data folder; a second copy sends one and waits for the
// answer. (On macOS the system's open command and re-open event do this.)
#include "main/startup.hpp"

#include "os/os.hpp"
#include "runtime/listener.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace lanternquill::app {

namespace {

namespace asio = boost::asio;

// FNV-1a: a short, stable name for a folder path.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

asio::awaitable<void> answer_reopen(runtime::Listener listener, std::function<void()> reopen) {
  for (;;) {
    auto connection = co_await listener.accept();
    const auto peer = os::peer_credentials(connection.get());
    if (!peer || peer->uid != ::geteuid()) {
      continue;
    }
    asio::local::stream_protocol::socket socket(listener.get_executor());
    boost::system::error_code failed;
    socket.assign(asio::local::stream_protocol(), connection.get(), failed);
    if (failed) {
      continue;
    }
    connection.release();
    reopen();
    static constexpr std::string_view done = "ok\n";
    auto writing = asio::async_write(socket, asio::buffer(done), runtime::use_tuple);
    co_await std::move(writing);
  }
}

}  // namespace

std::string reopen_socket_name(const std::filesystem::path& data_dir) {
  std::error_code failed;
  auto folder = data_dir.empty() ? std::filesystem::current_path(failed) : std::filesystem::absolute(data_dir, failed);
  if (failed) {
    folder = data_dir;
  }
  char name[96];
  std::snprintf(name, sizeof name, "%s.%u.%016llx", std::string(bundle_identifier).c_str(),
                static_cast<unsigned>(::geteuid()),
                static_cast<unsigned long long>(fnv1a(folder.lexically_normal().native())));
  return std::string(1, '\0') + name;
}

void request_reopen(const std::filesystem::path& data_dir) {
  auto address = os::unix_address(reopen_socket_name(data_dir));
  if (!address) {
    return;
  }
  auto connection = os::connect_unix(*address, std::chrono::seconds(5));
  if (!connection) {
    return;
  }
  (void)os::read_all(connection->get(), 64);  // the answer, then the end of the stream
}

Result<runtime::AbortOnDrop> serve_reopen(const LaunchContext& launch, std::function<void()> reopen) {
  auto address = os::unix_address(reopen_socket_name(launch.data_dir));
  if (!address) {
    return address.error();
  }
  auto socket = os::listen_unix(*address);
  if (!socket) {
    return socket.error();
  }
  const auto executor = launch.runtime->executor();
  auto listener = runtime::Listener::make(executor, std::move(*socket), {std::chrono::milliseconds(50), {}});
  if (!listener) {
    return listener.error();
  }
  return runtime::spawn(executor, answer_reopen(std::move(*listener), std::move(reopen)));
}

}  // namespace lanternquill::app
