// Where the proxy's sockets and child tasks are placed.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace lanternquill::proxy {

/// The executor under a task's strand (or `executor` itself when it is no strand): sockets are
/// registered there, and child tasks get strands of their own made from it, never nested in
/// their parent's.
boost::asio::any_io_executor io_executor_of(const boost::asio::any_io_executor& executor);

}  // namespace lanternquill::proxy
