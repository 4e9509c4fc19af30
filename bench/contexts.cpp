#include "contexts.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>

namespace lanternquill::bench {

Contexts::Contexts(unsigned threads) {
  if (threads == 0) {
    threads = std::max(2U, std::thread::hardware_concurrency());
  }
  for (unsigned i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (auto& context : contexts_) {
    threads_.emplace_back([io = context.get()] { io->run(); });
  }
}

void Contexts::pin(std::size_t index, const cpu_set_t& cpus) {
  std::promise<void> pinned;
  boost::asio::post(executor(index), [&pinned, cpus] {
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    pinned.set_value();
  });
  pinned.get_future().get();
}

Contexts::~Contexts() {
  guards_.clear();
  for (auto& context : contexts_) {
    context->stop();
  }
  for (auto& thread : threads_) {
    thread.join();
  }
}

}  // namespace lanternquill::bench
