// The hand-over between two copies on one data folder: the running copy takes re-open requests
// on a local socket named for its user and data folder; a second copy sends one and waits for the
// answer. (On macOS the system's open command and re-open event do this.)
#include "main/startup.hpp"

#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>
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

asio::awaitable<void> answer_reopen(engine::ControlAcceptor acceptor, std::function<void()> reopen) {
  for (;;) {
    auto socket = co_await engine::accept_local(acceptor);
    if (!engine::same_user(socket)) {
      continue;
    }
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
  auto address = engine::local_address(reopen_socket_name(data_dir));
  if (!address) {
    return;
  }
  engine::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return;
  }
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->size) != 0) {
    return;
  }
  char answer[16];
  while (::read(fd.get(), answer, sizeof answer) > 0) {
  }
}

Result<runtime::AbortOnDrop> serve_reopen(const LaunchContext& launch, std::function<void()> reopen) {
  auto address = engine::local_address(reopen_socket_name(launch.data_dir));
  if (!address) {
    return address.error();
  }
  const auto executor = launch.runtime->executor();
  auto acceptor = engine::listen_local(*address, executor);
  if (!acceptor) {
    return acceptor.error();
  }
  return runtime::spawn(executor, answer_reopen(std::move(*acceptor), std::move(reopen)));
}

}  // namespace lanternquill::app
