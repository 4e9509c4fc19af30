#include "platform/macos/resolve.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace lanternquill::platform::macos {

void on_address(standin::DnsServiceRef, standin::DnsServiceFlags flags, std::uint32_t, standin::DnsServiceError error,
                const char*, const sockaddr* address, std::uint32_t, void* context) {
  auto& lookup = *static_cast<LookupContext*>(context);
  if (error != 0) {
    lookup.error = error;
    lookup.done = true;
    return;
  }
  if ((flags & standin::dns_flag_add) != 0 && address != nullptr && address->sa_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    Ipv4Address found;
    std::memcpy(found.octets.data(), &v4.sin_addr, 4);
    lookup.addresses.push_back(found);
  }
  // The lookup ends with the first batch, whether it added addresses or not.
  if ((flags & standin::dns_flag_more_coming) == 0) {
    lookup.done = true;
  }
}

namespace {

namespace asio = boost::asio;

// Ends a started query on every path, closing its sockets; no callback runs afterwards.
struct QueryEnd {
  explicit QueryEnd(standin::DnsServiceRef started) : ref(started) {}
  QueryEnd(const QueryEnd&) = delete;
  QueryEnd& operator=(const QueryEnd&) = delete;
  ~QueryEnd() { standin::dns_service_ref_deallocate(ref); }

  standin::DnsServiceRef ref;
};

// The query's socket as the event loop waits on it, shared with the handler of the time limit,
// which ends the wait. The query owns the descriptor: it is let go here, never closed.
struct QueryWait {
  explicit QueryWait(const asio::any_io_executor& executor) : socket(executor) {}
  QueryWait(const QueryWait&) = delete;
  QueryWait& operator=(const QueryWait&) = delete;
  ~QueryWait() { socket.release(); }

  asio::posix::stream_descriptor socket;
  bool expired = false;
};

bool readable_now(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

}  // namespace

asio::awaitable<Result<std::vector<Ipv4Address>>> resolve(std::string host, std::uint32_t index,
                                                          ResolveOptions options) {
  if (host.find('\0') != std::string::npos) {
    co_return Error::text("bad host name");
  }
  LookupContext lookup;
  standin::DnsServiceRef ref = nullptr;
  const standin::DnsServiceError started =
      standin::dns_service_get_addr_info(&ref, standin::dns_flag_timeout, index, standin::dns_protocol_ipv4,
                                         host.c_str(), on_address, &lookup, options.servers);
  if (started != 0 || ref == nullptr) {
    co_return Error::text("the DNS lookup did not start (" + std::to_string(started) + ")");
  }
  const QueryEnd end{ref};

  // Made after the query's end, so undone before it: the limit first, then the wait.
  const auto executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<QueryWait>(executor);
  runtime::Timer limit(executor, options.limit);
  const int fd = standin::dns_service_ref_sock_fd(ref);
  boost::system::error_code failed;
  wait->socket.assign(fd, failed);
  if (!failed) {
    limit.async_wait([weak = std::weak_ptr<QueryWait>(wait)](boost::system::error_code ec) {
      if (auto waiting = weak.lock(); waiting && !ec) {
        waiting->expired = true;
        waiting->socket.cancel();
      }
    });
  }
  while (!failed && !lookup.done && !wait->expired) {
    if (readable_now(fd)) {
      // Work left over from the last pass (it takes a few socket events at a time) raises no new
      // event: take it at the loop's next turn, which also lets the time limit's handler run.
      auto next_turn = asio::post(executor, asio::use_awaitable);
      co_await std::move(next_turn);
    } else {
      auto [waited] = co_await wait->socket.async_wait(asio::posix::stream_descriptor::wait_read, runtime::use_tuple);
      if (waited == asio::error::operation_aborted && !wait->expired) {
        throw boost::system::system_error(waited);  // the caller was cancelled
      }
      if (waited) {
        break;
      }
    }
    if (standin::dns_service_process_result(ref) != 0) {
      break;
    }
  }

  if (!lookup.addresses.empty()) {
    co_return std::move(lookup.addresses);
  }
  std::string text = "no IPv4 address";
  if (lookup.error != 0) {
    text += " (DNS error " + std::to_string(lookup.error) + ")";
  }
  co_return Error::text(std::move(text));
}

}  // namespace lanternquill::platform::macos
