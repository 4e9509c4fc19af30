#include "runtime/pipe.hpp"

#include "runtime/notice.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace lanternquill::runtime {
namespace {

using boost::system::error_code;

// A fixed-size ring of bytes, its storage taken on the first write and given back when the
// reader goes away.
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity) {}

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool full() const noexcept { return size_ == capacity_; }

  std::size_t put(const char* from, std::size_t n) {
    n = std::min(n, capacity_ - size_);
    if (n == 0) {
      return 0;
    }
    if (!data_) {
      data_ = std::make_unique<char[]>(capacity_);
    }
    const std::size_t end = (start_ + size_) % capacity_;
    const std::size_t first = std::min(n, capacity_ - end);
    std::memcpy(data_.get() + end, from, first);
    std::memcpy(data_.get(), from + first, n - first);
    size_ += n;
    return n;
  }

  std::size_t take(char* into, std::size_t n) {
    n = std::min(n, size_);
    const std::size_t first = std::min(n, capacity_ - start_);
    std::memcpy(into, data_.get() + start_, first);
    std::memcpy(into + first, data_.get(), n - first);
    start_ = (start_ + n) % capacity_;
    size_ -= n;
    return n;
  }

  void release() noexcept {
    data_.reset();
    start_ = 0;
    size_ = 0;
  }

 private:
  std::size_t capacity_;
  std::unique_ptr<char[]> data_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

// Completes a wait taken out of its slot; called outside the lock.
void wake(std::shared_ptr<Notice> waiter) {
  if (waiter) {
    waiter->finish({});
  }
}

}  // namespace

// One direction: the bytes from the writing end towards the reading end. Each slot holds at most
// one waiter, since an end has at most one read and one write in progress.
struct Direction {
  explicit Direction(std::size_t capacity) : ring(capacity) {}

  std::mutex mutex;
  Ring ring;
  bool write_closed = false;  // the writing end shut down its sending half or is gone
  bool abrupt_end = false;    // the writing end went without shutting its sending half down
  bool read_dropped = false;  // the reading end is gone
  std::shared_ptr<Notice> reader;  // a read waiting for bytes or the end
  std::shared_ptr<Notice> writer;  // a write waiting for room
};

// Direction i carries what end i writes.
struct PipeEnd::Shared {
  explicit Shared(std::size_t capacity) : directions{Direction(capacity), Direction(capacity)} {}
  std::array<Direction, 2> directions;
};

PipeEnd::~PipeEnd() { close(); }

void PipeEnd::close() {
  Direction& out = shared_->directions[static_cast<std::size_t>(side_)];
  Direction& in = shared_->directions[static_cast<std::size_t>(1 - side_)];
  // The other end's waits learn of the end; so do this end's own, should one still be in
  // progress: they end without touching this object again.
  std::array<std::shared_ptr<Notice>, 4> waiters;
  {
    std::lock_guard lock(out.mutex);
    out.abrupt_end = out.abrupt_end || !out.write_closed;
    out.write_closed = true;
    waiters[0] = std::move(out.reader);
    waiters[1] = std::move(out.writer);
  }
  {
    std::lock_guard lock(in.mutex);
    in.read_dropped = true;
    in.ring.release();
    waiters[2] = std::move(in.writer);
    waiters[3] = std::move(in.reader);
  }
  for (auto& waiter : waiters) {
    wake(std::move(waiter));
  }
}

bool PipeEnd::ended_abruptly() const {
  Direction& in = shared_->directions[static_cast<std::size_t>(1 - side_)];
  std::lock_guard lock(in.mutex);
  return in.abrupt_end;
}

// The operations hold the shared state themselves and touch `this` only before they first wait.
asio::awaitable<std::pair<error_code, std::size_t>> PipeEnd::read_some(std::span<char> into) {
  const std::shared_ptr<Shared> shared = shared_;
  Direction& in = shared->directions[static_cast<std::size_t>(1 - side_)];
  if (into.empty()) {
    co_return std::pair{error_code(), std::size_t{0}};
  }
  for (;;) {
    std::shared_ptr<Notice> writer;
    std::size_t n = 0;
    {
      std::lock_guard lock(in.mutex);
      if (in.read_dropped) {
        co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
      }
      if (in.ring.size() == 0 && in.write_closed) {
        co_return std::pair{error_code(), std::size_t{0}};
      }
      if (in.ring.size() > 0) {
        n = in.ring.take(into.data(), into.size());
        writer = std::move(in.writer);
      }
    }
    if (n > 0) {
      wake(std::move(writer));
      co_return std::pair{error_code(), n};
    }
    auto register_reader = [&in](std::shared_ptr<Notice> waiter) {
      std::lock_guard lock(in.mutex);
      if (in.ring.size() > 0 || in.write_closed || in.read_dropped) {
        return true;
      }
      in.reader = std::move(waiter);
      return false;
    };
    co_await wait_for_notice(std::move(register_reader));
  }
}

asio::awaitable<error_code> PipeEnd::write_all(std::string_view bytes) {
  const std::shared_ptr<Shared> shared = shared_;
  Direction& out = shared->directions[static_cast<std::size_t>(side_)];
  std::size_t done = 0;
  for (;;) {
    std::shared_ptr<Notice> reader;
    {
      std::lock_guard lock(out.mutex);
      if (out.read_dropped) {
        co_return error_code(asio::error::broken_pipe);
      }
      if (out.write_closed) {
        co_return error_code(asio::error::shut_down);
      }
      const std::size_t put = out.ring.put(bytes.data() + done, bytes.size() - done);
      done += put;
      if (put > 0) {
        reader = std::move(out.reader);
      }
    }
    wake(std::move(reader));
    if (done == bytes.size()) {
      co_return error_code();
    }
    auto register_writer = [&out](std::shared_ptr<Notice> waiter) {
      std::lock_guard lock(out.mutex);
      if (!out.ring.full() || out.read_dropped || out.write_closed) {
        return true;
      }
      out.writer = std::move(waiter);
      return false;
    };
    co_await wait_for_notice(std::move(register_writer));
  }
}

asio::awaitable<error_code> PipeEnd::shutdown_send() {
  Direction& out = shared_->directions[static_cast<std::size_t>(side_)];
  std::shared_ptr<Notice> reader;
  {
    std::lock_guard lock(out.mutex);
    out.write_closed = true;
    reader = std::move(out.reader);
  }
  wake(std::move(reader));
  co_return error_code();
}

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_pipe(std::size_t capacity) {
  auto shared = std::make_shared<PipeEnd::Shared>(std::max<std::size_t>(capacity, 1));
  return {std::unique_ptr<PipeEnd>(new PipeEnd(shared, 0)), std::unique_ptr<PipeEnd>(new PipeEnd(shared, 1))};
}

}  // namespace lanternquill::runtime
