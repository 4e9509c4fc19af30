/*
 * Runs one route's supervisor as an endless loop of cycles on Asio coroutines. Each cycle checks
 * on the blocking pool whether an identity is stored and reports connecting or provisioning. It
 * then awaits the identity, runs a session, and turns the session's end into a failed status.
 * Before a "bad_token" text is produced, the stored identity is removed under the identity lock,
 * but only if its token still matches. The back-off value and the refreshes live in `supervise`
 * and are handed to every cycle, so they outlast single sessions. Between cycles the loop pauses
 * for a randomised share of the back-off, then doubles the back-off up to `longest_backoff`.
 */
#include "tunnel/supervisor.hpp"

#include "runtime/runtime.hpp"
#include "tunnel/detail/files.hpp"
#include "tunnel/detail/identity.hpp"
#include "tunnel/detail/provision.hpp"
#include "tunnel/detail/random.hpp"
#include "tunnel/detail/registry.hpp"
#include "tunnel/detail/session.hpp"
#include "tunnel/detail/supervisor.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

namespace lanternquill::tunnel {
namespace {

namespace asio = boost::asio;

TunnelStatus failed(std::string text) { return TunnelStatus{TunnelStatus::Failed{std::move(text)}}; }

// The text of a cycle that broke off with `failure`.
std::string broken_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("the relay session failed: ") + e.what();
  } catch (...) {
    return "the relay session failed";
  }
}

// The status text of a session's end; after "bad_token" the refused identity is removed first.
asio::awaitable<std::string> outcome(std::shared_ptr<Inner> inner, std::string token, SessionEnd end) {
  const std::string relay = inner->relay.authority();
  if (auto* failure = std::get_if<SessionEnd::Failed>(&end.value)) {
    co_return std::move(failure->text);
  }
  const std::string& code = std::get<SessionEnd::Rejected>(end.value).code;
  if (code != "bad_token") {
    co_return relay + " refused the tunnel: " + code;
  }
  // The removal's result is ignored: the text is the same whether or not the folder was removed.
  auto removing = remove_refused_identity(std::move(inner), std::move(token));
  co_await std::move(removing);
  co_return "the tunnel was deleted on " + relay + "; creating a new one";
}

asio::awaitable<void> cycle(Tunnel tunnel, Route route, std::string udid, double& backoff, Refreshes& refreshes,
                            SessionOptions options) {
  const auto inner = tunnel.inner();
  // Files are read on the blocking pool, never on the runtime's threads.
  auto looking = runtime::run_blocking(inner->jobs, [dir = inner->dir] { return Identity::load(dir).has_value(); });
  const auto found = co_await std::move(looking);
  // A failed blocking job counts as no stored identity, so the status shown is provisioning.
  const bool stored = found && *found;
  tunnel.report(route, stored ? TunnelStatus{TunnelStatus::Connecting{}} : TunnelStatus{TunnelStatus::Provisioning{}});

  auto ensuring = ensure_identity(inner);
  const auto identity = co_await std::move(ensuring);
  // After a failed identity job the cycle just ends; `supervise` still pauses before trying again.
  if (!identity) {
    tunnel.report(route, failed(identity.error().message()));
    co_return;
  }
  auto session = run_session(tunnel, route, std::move(udid), *identity, backoff, refreshes, std::move(options));
  auto end = co_await std::move(session);
  auto judging = outcome(inner, identity->token, std::move(end));
  auto text = co_await std::move(judging);
  // Every way a session returns is reported as failed, since a returning session is over.
  tunnel.report(route, failed(std::move(text)));
}

}  // namespace

std::chrono::steady_clock::duration backoff_pause(double backoff, std::uint64_t bits) {
  using std::chrono::duration_cast;
  using Duration = std::chrono::steady_clock::duration;
  // The top 53 bits scaled by 2^-53 give r in [0, 1). The pause is half the back-off (in seconds)
  // plus r times that half. For example, back-off 2.0 and r 0.5 give 1 s + 0.5 s = 1.5 s.
  const double r = static_cast<double>(bits >> 11U) * 0x1p-53;
  const auto half = duration_cast<Duration>(std::chrono::duration<double>(backoff * 0.5));
  // r < 1, but half × r may round up to half: the pause stays short of the whole back-off.
  auto extra = duration_cast<Duration>(std::chrono::duration<double>(half) * r);
  if (extra >= half && half > Duration::zero()) {
    extra = half - Duration(1);
  }
  return half + extra;
}

asio::awaitable<bool> remove_refused_identity(std::shared_ptr<Inner> inner, std::string token) {
  // The token check and the removal both happen while the lock is held, so no other holder of the
  // lock can act between them.
  auto permit = co_await inner->identity_lock.lock();
  if (detail::read_token(inner->dir) != token) {
    co_return false;  // a newer identity, or none to remove
  }
  std::error_code ignored;
  // Removal errors are discarded, and true is returned even if the folder was only partly removed.
  std::filesystem::remove_all(inner->dir, ignored);
  co_return true;
}

asio::awaitable<void> supervise(Tunnel tunnel, Route route, std::string udid, SupervisorOptions options) {
  double backoff = initial_backoff;
  // The sessions' identity refreshes: they may outlive a session, not the supervisor.
  Refreshes refreshes;
  for (;;) {
    // The exception is kept outside the handler because C++ forbids co_await inside a catch block,
    // and the cancellation check below must await.
    std::exception_ptr broke;
    try {
      auto turn = cycle(tunnel, route, udid, backoff, refreshes, options.session);
      co_await std::move(turn);
    } catch (...) {
      broke = std::current_exception();
    }
    if (broke) {
      // A cancelled supervisor ends here; any other failure is this cycle's alone.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        std::rethrow_exception(broke);
      }
      tunnel.report(route, failed(broken_text(broke)));
    }
    // A fresh random value is drawn for every pause, so two supervisors sharing a back-off value
    // still spread their retries.
    const auto pause = backoff_pause(backoff, options.random ? options.random() : detail::random_bits());
    if (options.pause) {
      auto pausing = options.pause(pause);
      co_await std::move(pausing);
    } else {
      co_await runtime::sleep_for(pause);
    }
    // The back-off doubles only after the pause, so the first pause is based on `initial_backoff`.
    backoff = std::min(backoff * 2, longest_backoff);
  }
}

Supervisor supervisor(SupervisorOptions options) {
  // Each call passes a copy of the captured options to `supervise`, so every route it starts runs
  // with the same options.
  return [options = std::move(options)](Tunnel tunnel, Route route, std::string udid) {
    return supervise(std::move(tunnel), std::move(route), std::move(udid), options);
  };
}

}  // namespace lanternquill::tunnel
