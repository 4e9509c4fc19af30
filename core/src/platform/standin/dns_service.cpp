/*
 * Runs one A-record lookup per query on its own c-ares channel, and the caller waits on an epoll
 * set given out by `dns_service_ref_sock_fd`. c-ares opens its sockets through `open_socket`,
 * which binds each one to the query's interface, and reports its socket interest through
 * `watch_socket`, which keeps the epoll set current. Answers reach `on_answer`, which only queues
 * them in `ready`. `dns_service_process_result` drives c-ares, re-arms the timer and then runs the
 * caller's callback for each queued reply. The timer is armed to fire when a retransmission is due
 * and, at once, while replies are queued.
 */
#include "platform/standin/dns_service.hpp"

#include "os/os.hpp"
#include "platform/standin/interface_binding.hpp"
#include "platform/standin/route_table.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace lanternquill::platform::standin {

// Allocated by `dns_service_get_addr_info`, handed out as the `DnsServiceRef`, and freed only by
// `free_query`.
struct DnsServiceQuery {
  ares_channel channel = nullptr;
  os::Fd poll_fd;   // epoll set of the channel's sockets and the timer
  os::Fd timer_fd;  // due retransmissions, and replies waiting to be handed over
  std::uint32_t interface_index = 0;
  std::string interface_name;
  DnsServiceFlags flags = 0;
  DnsServiceGetAddrInfoReply callback = nullptr;
  void* context = nullptr;
  std::string hostname;

  struct Reply {
    DnsServiceFlags flags = 0;
    DnsServiceError error = 0;
    std::optional<sockaddr_in> address;
    std::uint32_t ttl = 0;
  };
  std::vector<Reply> ready;  // handed to the callback by the next process call
  bool ending = false;       // set before the channel is destroyed: its last callbacks are dropped
};

namespace {

// c-ares must be set up once per process before any channel is made; call_once keeps concurrent
// first queries from racing.
void initialise_library() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Each c-ares socket is made here, already bound to the query's interface; when the binding
// fails the socket is refused, so no question can leave through another interface.
ares_socket_t open_socket(int domain, int type, int protocol, void* data) {
  auto* query = static_cast<DnsServiceQuery*>(data);
  auto fd = os::socket(domain, type | SOCK_NONBLOCK, protocol);
  if (!fd) {
    return ARES_SOCKET_BAD;
  }
  // On a failed binding the socket is closed before returning, and errno carries the binding's
  // error.
  if (auto bound = bind_socket_to_interface(fd->get(), query->interface_name, query->interface_index); !bound) {
    fd->reset();
    errno = bound.error().os_number();
    return ARES_SOCKET_BAD;
  }
  return fd->release();
}

int close_socket(ares_socket_t fd, void*) { return ::close(fd); }

int connect_socket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) {
  return ::connect(fd, address, length);
}

ares_ssize_t receive(ares_socket_t fd, void* buffer, std::size_t length, int flags, sockaddr* from,
                     ares_socklen_t* from_length, void*) {
  return ::recvfrom(fd, buffer, length, flags, from, from_length);
}

ares_ssize_t send_vector(ares_socket_t fd, const iovec* parts, int count, void*) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

constexpr ares_socket_functions socket_functions = {open_socket, close_socket, connect_socket, receive, send_vector};

// Both flags at zero means c-ares is done with the socket. Modify is tried first and add only when
// it fails, so each socket is registered once. Nothing is done once `poll_fd` is invalid.
void watch_socket(void* data, ares_socket_t fd, int readable, int writable) {
  auto* query = static_cast<DnsServiceQuery*>(data);
  if (!query->poll_fd.valid()) {
    return;
  }
  if (readable == 0 && writable == 0) {
    epoll_ctl(query->poll_fd.get(), EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  epoll_event event{};
  event.events = (readable != 0 ? EPOLLIN : 0U) | (writable != 0 ? EPOLLOUT : 0U);
  event.data.fd = fd;
  if (epoll_ctl(query->poll_fd.get(), EPOLL_CTL_MOD, fd, &event) != 0) {
    epoll_ctl(query->poll_fd.get(), EPOLL_CTL_ADD, fd, &event);
  }
}

void arm_timer(DnsServiceQuery& query) {
  // An all-zero itimerspec disarms the timer, which happens when nothing is queued and c-ares has
  // no pending timeout. A zero wait is therefore raised to 1 ns so the timer still fires. Example:
  // a wait of 0.25 s becomes 0 s and 250000000 ns.
  itimerspec due{};
  if (!query.ready.empty()) {
    due.it_value.tv_nsec = 1;  // at once: replies are waiting
  } else {
    timeval wait{};
    if (ares_timeout(query.channel, nullptr, &wait) != nullptr) {
      due.it_value.tv_sec = wait.tv_sec;
      due.it_value.tv_nsec = static_cast<long>(wait.tv_usec) * 1000;
      if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) {
        due.it_value.tv_nsec = 1;
      }
    }
  }
  timerfd_settime(query.timer_fd.get(), 0, &due, nullptr);
}

DnsServiceError error_of(int status) {
  switch (status) {
    case ARES_ENODATA:
      return dns_error::no_such_record;
    case ARES_ENOTFOUND:
      return dns_error::no_such_name;
    case ARES_ETIMEOUT:
      return dns_error::timeout;
    case ARES_EBADNAME:
      return dns_error::bad_param;
    case ARES_ENOMEM:
      return dns_error::no_memory;
    default:
      return dns_error::unknown;
  }
}

void on_answer(void* data, int status, int, unsigned char* answer, int length) {
  auto* query = static_cast<DnsServiceQuery*>(data);
  if (query->ending || status == ARES_ECANCELLED || status == ARES_EDESTRUCTION) {
    return;
  }
  if (status == ARES_SUCCESS) {
    // At most 64 addresses of one answer are kept. `count` goes in as the capacity and comes back
    // as the number parsed; a success with no addresses counts as no data.
    std::array<ares_addrttl, 64> found{};
    int count = static_cast<int>(found.size());
    status = ares_parse_a_reply(answer, length, nullptr, found.data(), &count);
    if (status == ARES_SUCCESS && count == 0) {
      status = ARES_ENODATA;
    }
    if (status == ARES_SUCCESS) {
      for (int i = 0; i < count; ++i) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr = found[static_cast<std::size_t>(i)].ipaddr;
        // Every address carries the add flag, and all but the last also carry more-coming. Three
        // addresses give add|more, add|more, then add.
        const DnsServiceFlags more = i + 1 < count ? dns_flag_more_coming : 0U;
        const auto ttl = static_cast<std::uint32_t>(std::max(0, found[static_cast<std::size_t>(i)].ttl));
        query->ready.push_back({dns_flag_add | more, 0, address, ttl});
      }
      return;
    }
  }
  if (status == ARES_ETIMEOUT && (query->flags & dns_flag_timeout) == 0) {
    return;  // without the time-out flag the query stays open until it is ended
  }
  // Any other failure, or a time-out the caller allowed, becomes one reply with no address and the
  // mapped error code.
  query->ready.push_back({0, error_of(status), std::nullopt, 0});
}

void free_query(DnsServiceQuery* query) {
  // `ares_destroy` still calls `on_answer` for pending queries; `ending` makes those calls queue
  // nothing.
  query->ending = true;
  if (query->channel != nullptr) {
    ares_destroy(query->channel);  // before the descriptors its callbacks use
  }
  delete query;
}

}  // namespace

DnsServiceError dns_service_get_addr_info(DnsServiceRef* ref, DnsServiceFlags flags, std::uint32_t interface_index,
                                          std::uint32_t protocol, const char* hostname,
                                          DnsServiceGetAddrInfoReply callback, void* context,
                                          const DnsServers& servers) {
  // Queries must be scoped and IPv4. The index is checked against the system's interfaces, and its
  // name is kept for the binding fallback.
  if (ref == nullptr || hostname == nullptr || callback == nullptr || protocol != dns_protocol_ipv4 ||
      interface_index == 0) {
    return dns_error::bad_param;
  }
  std::array<char, IF_NAMESIZE> name{};
  if (if_indextoname(interface_index, name.data()) == nullptr) {
    return dns_error::bad_param;
  }
  initialise_library();

  auto* query = new DnsServiceQuery;
  query->interface_index = interface_index;
  query->interface_name = name.data();
  query->flags = flags;
  query->callback = callback;
  query->context = context;
  query->hostname = hostname;
  query->poll_fd = os::Fd(epoll_create1(EPOLL_CLOEXEC));
  query->timer_fd = os::Fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!query->poll_fd.valid() || !query->timer_fd.valid()) {
    free_query(query);
    return dns_error::unknown;
  }
  epoll_event timer_event{};
  timer_event.events = EPOLLIN;
  timer_event.data.fd = query->timer_fd.get();
  // The timer sits in the same epoll set, so one descriptor covers both network activity and due
  // timers.
  epoll_ctl(query->poll_fd.get(), EPOLL_CTL_ADD, query->timer_fd.get(), &timer_event);

  // DNS only (no hosts file), no search domains; retransmissions stay within the caller's limit.
  ares_options options{};
  options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  options.timeout = 1000;
  options.tries = 4;
  options.lookups = const_cast<char*>("b");
  options.sock_state_cb = watch_socket;
  options.sock_state_cb_data = query;
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB;
  const int started = ares_init_options(&query->channel, &options, mask);
  if (started != ARES_SUCCESS) {
    // Cleared so `free_query` does not destroy a channel that was never made.
    query->channel = nullptr;
    free_query(query);
    return started == ARES_ENOMEM ? dns_error::no_memory : dns_error::unknown;
  }
  // Installed before any query starts, so every socket c-ares opens goes through `open_socket` and
  // is bound.
  ares_set_socket_functions(query->channel, &socket_functions, query);

  std::optional<Ipv4Address> server = servers.server;
  if (!server) {
    server = interface_gateway(read_route_table(servers.route_table), query->interface_name);
  }
  // With neither a given server nor a gateway, the channel keeps the name servers that c-ares
  // loaded from the system.
  if (server) {
    ares_addr_port_node node{};
    node.family = AF_INET;
    std::memcpy(&node.addr.addr4, server->octets.data(), 4);
    node.udp_port = servers.port;
    node.tcp_port = servers.port;
    if (ares_set_servers_ports(query->channel, &node) != ARES_SUCCESS) {
      free_query(query);
      return dns_error::unknown;
    }
  }

  // An early answer or failure only lands in `ready`; `arm_timer` then makes the descriptor
  // readable at once.
  ares_query(query->channel, query->hostname.c_str(), ns_c_in, ns_t_a, on_answer, query);
  arm_timer(*query);
  *ref = query;
  return 0;
}

int dns_service_ref_sock_fd(DnsServiceRef ref) { return ref == nullptr ? -1 : ref->poll_fd.get(); }

DnsServiceError dns_service_process_result(DnsServiceRef ref) {
  if (ref == nullptr) {
    return dns_error::bad_param;
  }
  std::array<epoll_event, 8> events{};
  // A timeout of 0 means this call never blocks. An interrupted wait leaves `count` at -1, so the
  // loop is skipped.
  const int count = epoll_wait(ref->poll_fd.get(), events.data(), static_cast<int>(events.size()), 0);
  if (count < 0 && errno != EINTR) {
    return dns_error::unknown;
  }
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = events[static_cast<std::size_t>(i)];
    if (event.data.fd == ref->timer_fd.get()) {
      std::uint64_t expirations = 0;
      // Reading the expiration count clears the timer's readiness; the timer is re-armed below.
      [[maybe_unused]] auto n = ::read(ref->timer_fd.get(), &expirations, sizeof expirations);
      continue;
    }
    // Errors and hang-ups are passed to c-ares as readable, so it notices the failed socket.
    const bool readable = (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
    const bool writable = (event.events & EPOLLOUT) != 0;
    ares_process_fd(ref->channel, readable ? event.data.fd : ARES_SOCKET_BAD,
                    writable ? event.data.fd : ARES_SOCKET_BAD);
  }
  ares_process_fd(ref->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // retransmissions that are due

  std::vector<DnsServiceQuery::Reply> replies;
  // Replies are moved out before re-arming, so the timer follows c-ares's own timeout again, and
  // callbacks run only after all c-ares work for this call.
  replies.swap(ref->ready);
  arm_timer(*ref);
  for (const auto& reply : replies) {
    const auto* address = reply.address ? reinterpret_cast<const sockaddr*>(&*reply.address) : nullptr;
    ref->callback(ref, reply.flags, ref->interface_index, reply.error, ref->hostname.c_str(), address, reply.ttl,
                  ref->context);
  }
  return 0;
}

void dns_service_ref_deallocate(DnsServiceRef ref) {
  if (ref != nullptr) {
    free_query(ref);
  }
}

}  // namespace lanternquill::platform::standin
