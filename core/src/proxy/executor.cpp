/*
 * Unwraps an executor that is a strand, over either any_io_executor or an io_context's executor,
 * to the executor beneath it; any other executor comes back unchanged.
 */
#include "proxy/detail/executor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace lanternquill::proxy {

namespace asio = boost::asio;

asio::any_io_executor io_executor_of(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  // target() matches only the exact stored type, so a strand over the io_context's own executor
  // type needs its own test.
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

}  // namespace lanternquill::proxy
