#include "main/engine_requests.hpp"

#include <utility>

namespace lanternquill::app {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> answer(Engine engine, ControlRequest request, RequestDone done) {
  RequestOutcome outcome;
  try {
    auto handling = engine.handle_request(std::move(request));
    outcome = co_await std::move(handling);
  } catch (...) {
    outcome.reset();  // failed or cancelled: the view shows nothing for it
  }
  done(std::move(outcome));
}

class RuntimeRequests final : public EngineRequests {
 public:
  RuntimeRequests(Engine engine, asio::any_io_executor executor)
      : engine_(std::move(engine)), executor_(std::move(executor)) {}

  void handle_request(ControlRequest request, RequestDone done) override {
    runtime::spawn_detached(runtime::spread(executor_), answer(engine_, std::move(request), std::move(done)));
  }

 private:
  Engine engine_;
  asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<EngineRequests> engine_requests(Engine engine, asio::any_io_executor executor) {
  return std::make_shared<RuntimeRequests>(std::move(engine), std::move(executor));
}

}  // namespace lanternquill::app
