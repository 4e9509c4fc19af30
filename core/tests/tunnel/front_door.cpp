#include "tunnel/front_door.hpp"

#include "proxy/proxy.hpp"
#include "tunnel/client_hello.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <mutex>
#include <thread>
#include <variant>

namespace lanternquill::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reads until the bytes say what the client asks for, appending them to `bytes`.
asio::awaitable<ClientHelloScan> read_hello(tcp::socket& socket, std::string& bytes) {
  // Rescanning from the first byte after each read keeps scan_client_hello stateless; the kept
  // bytes are also what is forwarded, including any that followed the ClientHello.
  std::array<char, 4096> buffer{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    // Scanning before checking the error lets bytes that came with a failing read still decide;
    // only an undecided scan turns an error into a refusal.
    bytes.append(buffer.data(), n);
    ClientHelloScan scan = scan_client_hello(bytes);
    if (scan.kind != ClientHelloScan::Kind::need_more) {
      co_return scan;
    }
    if (ec) {
      co_return ClientHelloScan{ClientHelloScan::Kind::refused, {}, "the client left before its ClientHello ended"};
    }
  }
}

}  // namespace

struct FrontDoor::Impl {
  Impl(TestRelay& r, Options o) : relay(r), options(o) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> greet(tcp::socket socket);
  // Hands the client to the session its server name routes to; why not, when it cannot.
  std::string route(tcp::socket& socket, const std::string& server_name, const std::string& bytes,
                    std::uint32_t& conn);
  void record(FrontDoorArrival arrival) {
    std::lock_guard lock(mutex);
    arrivals.push_back(std::move(arrival));
  }

  TestRelay& relay;
  Options options;
  mutable std::mutex mutex;
  std::vector<FrontDoorArrival> arrivals;
  // Starting at 1 lets 0 in FrontDoorArrival::conn mean not relayed.
  std::uint32_t next_conn = 1;  // on the front door's thread only

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
};

asio::awaitable<void> FrontDoor::Impl::accept_loop() {
  for (;;) {
    // Accept errors other than operation_aborted are dropped and the loop accepts again;
    // operation_aborted ends it.
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) {
      co_return;
    }
    if (!ec) {
      asio::co_spawn(io, greet(std::move(socket)), asio::detached);
    }
  }
}

asio::awaitable<void> FrontDoor::Impl::greet(tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  std::string bytes;
  asio::steady_timer limit(io, options.hello_limit);
  // The || operator waits for whichever finishes first and cancels the other; in the resulting
  // variant, index 1 means the timer won.
  auto reading = read_hello(socket, bytes) || limit.async_wait(use_tuple);
  auto outcome = co_await std::move(reading);
  FrontDoorArrival arrival;
  if (outcome.index() == 1) {
    arrival.refusal = "no ClientHello in time";
  } else if (auto& scan = std::get<0>(outcome); scan.kind == ClientHelloScan::Kind::refused) {
    arrival.refusal = scan.reason;
  } else {
    arrival.server_name = scan.server_name;
    // conn is set only when routing succeeds, so a refused arrival keeps conn 0.
    arrival.refusal = route(socket, scan.server_name, bytes, arrival.conn);
  }
  record(std::move(arrival));
  // A client that was not relayed is closed as the socket goes.
}

std::string FrontDoor::Impl::route(tcp::socket& socket, const std::string& server_name, const std::string& bytes,
                                   std::uint32_t& conn) {
  if (server_name.empty()) {
    return "no server name";
  }
  // Names are routed as DNS compares them, without case; the session gets the name as sent.
  const std::string name = proxy::ascii_lower(server_name);
  const auto dot = name.find('.');
  // The name must split at its first dot into a non-empty route label and host name:
  // "route.relay.test" gives "route" and "relay.test"; "localhost", ".relay.test" and "relay." are
  // refused.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
    return "no route label and host name in " + server_name;
  }
  const auto session = relay.find_session(std::string_view(name).substr(0, dot), std::string_view(name).substr(dot + 1));
  if (!session) {
    return "no session serves " + server_name;
  }
  boost::system::error_code ec;
  // release takes the descriptor out of the socket, so the socket no longer closes it when greet
  // ends; if release fails, the socket still owns the connection.
  const int fd = socket.release(ec);
  if (ec) {
    return "cannot hand the connection over: " + ec.message();
  }
  conn = next_conn++;
  relay.forward(*session, conn, server_name, fd, bytes);
  return {};
}

FrontDoor::FrontDoor(TestRelay& relay) : FrontDoor(relay, Options{}) {}

FrontDoor::FrontDoor(TestRelay& relay, Options options) : impl_(std::make_unique<Impl>(relay, options)) {
  auto& door = *impl_;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), options.port);
  door.acceptor.open(loopback.protocol());
  door.acceptor.set_option(tcp::acceptor::reuse_address(true));
  door.acceptor.bind(loopback);
  door.acceptor.listen();
  // Read back after bind because port 0 lets the system choose.
  door.port = door.acceptor.local_endpoint().port();
  asio::co_spawn(door.io, door.accept_loop(), asio::detached);
  door.thread = std::thread([&door] { door.io.run(); });
}

FrontDoor::~FrontDoor() {
  // Stop comes before join: the accept loop keeps the io_context busy, so run would not return on
  // its own.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FrontDoor::port() const noexcept { return impl_->port; }

std::vector<FrontDoorArrival> FrontDoor::arrivals() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->arrivals;
}

}  // namespace lanternquill::testing
