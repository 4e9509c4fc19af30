// A wake-up for one waiting coroutine: the primitive the kit's queues, locks, pipe and the
// sources of `first_ready` are built on, and other modules' own waits with them.
#pragma once

#include "runtime/detail/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace lanternquill::runtime {

namespace asio = boost::asio;

/// One waiting coroutine, woken at most once: `finish({})` from any thread resumes it on its own
/// executor; a no-op once it was woken or its wait was cancelled. A notice still pending when its
/// I/O context shuts down is abandoned with the context.
using Notice = detail::Waiter<std::monostate>;

/// Suspends until notified. `register_waiter` runs under the caller's own lock inside the
/// initiation: it returns true when there is nothing to wait for, or stores the waiter (to be
/// finished later) and returns false. Throws operation_aborted when the wait is cancelled.
template <class Register>
asio::awaitable<void> wait_for_notice(Register register_waiter) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(std::exception_ptr, std::optional<std::monostate>)>(
      [](auto handler, Register reg) {
        auto waiter = std::make_shared<Notice>(std::move(handler));
        waiter->arm();
        if (reg(waiter)) {
          waiter->finish({});
        }
      },
      asio::use_awaitable, std::move(register_waiter));
}

}  // namespace lanternquill::runtime
