#include "main/engine_requests.hpp"

#include "state/state.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <utility>

namespace lanternquill::app {
namespace {

namespace asio = boost::asio;

// The text of a request whose task failed.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("the request failed: ") + e.what();
  } catch (...) {
    return "the request failed";
  }
}

asio::awaitable<void> answer(RequestAnswer handle, ControlRequest request, RequestDone done) {
  RequestOutcome outcome;
  std::exception_ptr failure;
  try {
    auto handling = handle(std::move(request));
    outcome = co_await std::move(handling);
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled request (the engine stopping) shows nothing; a failed one shows as failures do.
  if (failure && !runtime::is_cancellation(failure)) {
    ControlResponse failed;
    failed.error = failure_text(failure);
    std::cerr << "lanternquill: " + *failed.error + "\n";
    outcome = std::move(failed);
  }
  done(std::move(outcome));
}

class RuntimeRequests final : public EngineRequests {
 public:
  RuntimeRequests(Engine engine, RequestAnswer answer) : engine_(std::move(engine)), answer_(std::move(answer)) {}

  void handle_request(ControlRequest request, RequestDone done) override {
    if (!engine_.spawn_detached(answer(answer_, std::move(request), done))) {
      done(std::nullopt);  // the engine has stopped (or never started): nothing ran
    }
  }

 private:
  Engine engine_;
  RequestAnswer answer_;
};

// The watch's subscription: coalesced notices, the latest state on each take.
class WatchFeed final : public StateFeed {
 public:
  explicit WatchFeed(engine::Subscription subscription) : subscription_(std::move(subscription)) {}

  Snapshot take() override { return state::snapshot(*subscription_.take()); }

 private:
  engine::Subscription subscription_;
};

}  // namespace

FollowState follow_engine(Engine engine) {
  return [engine = std::move(engine)](std::function<void()> notice) -> std::unique_ptr<StateFeed> {
    // The first notice comes at once: the state published so far counts as not yet taken.
    return std::make_unique<WatchFeed>(engine.subscribe(std::move(notice)));
  };
}

std::shared_ptr<EngineRequests> engine_requests(Engine engine, RequestAnswer answer) {
  if (!answer) {
    answer = [engine](ControlRequest request) { return engine.handle_request(std::move(request)); };
  }
  return std::make_shared<RuntimeRequests>(std::move(engine), std::move(answer));
}

}  // namespace lanternquill::app
