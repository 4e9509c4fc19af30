// The hand-over between two copies on one data folder: the running copy takes re-open requests
// on a local socket named for its user and data folder; a second copy sends one and waits for the
// answer. (On macOS the system's open command and re-open event do this.)
#include "main/startup.hpp"

#include "os/os.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// What the running copy answers once it has shown its window.
constexpr std::string_view reopen_answer = "ok\n";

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
    auto writing = asio::async_write(socket, asio::buffer(reopen_answer), runtime::use_tuple);
    co_await std::move(writing);
  }
}

}  // namespace

std::filesystem::path canonical_folder(const std::filesystem::path& data_dir) {
  std::error_code failed;
  auto folder = data_dir.empty() ? std::filesystem::current_path(failed) : std::filesystem::absolute(data_dir, failed);
  if (failed) {
    folder = data_dir;
  }
  // Symbolic links resolved as far as the folder exists, "." and ".." gone.
  if (auto resolved = std::filesystem::weakly_canonical(folder, failed); !failed) {
    folder = std::move(resolved);
  }
  folder = folder.lexically_normal();
  while (!folder.has_filename() && folder.has_relative_path()) {
    folder = folder.parent_path();  // a trailing separator
  }
  return folder;
}

std::string reopen_socket_name(const std::filesystem::path& data_dir) {
  char name[96];
  std::snprintf(name, sizeof name, "%s.%u.%016llx", std::string(bundle_identifier).c_str(),
                static_cast<unsigned>(::geteuid()),
                static_cast<unsigned long long>(fnv1a(canonical_folder(data_dir).native())));
  return std::string(1, '\0') + name;
}

Result<void> request_reopen(const std::filesystem::path& data_dir, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto address = os::unix_address(reopen_socket_name(data_dir));
  if (!address) {
    return address.error();
  }
  auto connection = os::connect_unix(*address, limit);
  if (!connection) {
    return connection.error();
  }
  // The name is free for anyone to take: talk only to a copy of our own user (or root's).
  const auto peer = os::peer_credentials(connection->get());
  if (!peer || (peer->uid != ::geteuid() && peer->uid != 0)) {
    return Error::text("another user's process holds the re-open socket");
  }
  // The answer, within what is left of the limit.
  std::string answer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{connection->get(), POLLIN, 0};
    const int ready = left.count() <= 0 ? 0 : os::retry([&] { return ::poll(&waiting, 1, static_cast<int>(left.count())); });
    if (ready < 0) {
      return Error::os();
    }
    if (ready == 0) {
      return Error::os(ETIMEDOUT);
    }
    char buffer[64];
    const auto count = os::retry([&] { return ::read(connection->get(), buffer, sizeof buffer); });
    if (count < 0 && errno != ECONNRESET) {
      return Error::os();
    }
    if (count <= 0) {
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(count));
    if (answer.size() >= reopen_answer.size()) {
      break;
    }
  }
  if (answer != reopen_answer) {
    return Error::text("the running copy did not answer");
  }
  return {};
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
