// Test support: the relay's side of a pipe, played over TCP: the bytes of a front connection are
// forwarded both ways into one end of a pipe, each side's end passed on as the end of the
// other's sending half.
#pragma once

#include "proxy/detail/connection.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <string>

namespace lanternquill::testing {

inline boost::asio::awaitable<void> forward(std::unique_ptr<proxy::ByteStream> front,
                                            std::unique_ptr<runtime::PipeEnd> end) {
  proxy::ClientConn conn{std::move(front), {}};
  proxy::PipeStream stream(std::move(end));
  auto relaying = proxy::relay_streams(conn, stream, std::string());
  co_await std::move(relaying);
}

}  // namespace lanternquill::testing
