// What the engine keeps on disk: the data folder, the lock, the secret and the decision log, and
// opening the engine on them.
#include "engine/detail/record.hpp"
#include "engine/detail/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <system_error>

namespace lanternquill {
namespace engine {

LogFile::LogFile(os::Fd fd, os::WriteCall write) : fd_(std::move(fd)), write_(std::move(write)) {}

// at_line_start_ follows the last byte actually written. After a short write of 10 of 40 bytes it
// is false, so the next append starts with '\n' and the torn line stays apart. A write of nothing
// leaves it unchanged.
Result<void> LogFile::append(const Event& event) {
  std::string text;
  if (!at_line_start_) {
    text.push_back('\n');
  }
  text += state::event_json(event);
  text.push_back('\n');
  std::size_t written = 0;
  auto wrote = os::write_all(fd_.get(), text, written, write_);
  if (written > 0) {
    at_line_start_ = text[written - 1] == '\n';
  }
  return wrote;
}

Result<void> system_random(std::uint8_t* data, std::size_t size) {
  std::size_t filled = 0;
  // getrandom may fill less than asked, so the call repeats on the rest until all size bytes are
  // filled.
  while (filled < size) {
    const auto count = os::retry([&] { return ::getrandom(data + filled, size - filled, 0); });
    if (count < 0) {
      return Error::os();
    }
    filled += static_cast<std::size_t>(count);
  }
  return {};
}

// An unreadable or missing log gives an empty history. A last line without '\n' is parsed too, and
// lines that parse_event rejects are skipped.
std::vector<Event> read_log(const std::filesystem::path& path) {
  auto bytes = os::read_file(path);
  std::vector<Event> events;
  if (!bytes) {
    return events;
  }
  const std::string_view text = *bytes;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto event = state::parse_event(line)) {
      events.push_back(std::move(*event));
    }
    if (end == std::string_view::npos) {
      return events;
    }
    start = end + 1;
  }
}

// A log whose last byte is not '\n' gets one, so the first append starts a fresh line. A pread
// that finds no byte means the file shrank after lseek.
Result<os::Fd> open_log_for_append(const std::filesystem::path& path) {
  auto fd = os::open(path, O_RDWR | O_APPEND | O_CREAT, 0666);
  if (!fd) {
    return fd.error();
  }
  os::retry([&] { return ::fchmod(fd->get(), 0600); });
  const auto size = ::lseek(fd->get(), 0, SEEK_END);
  if (size < 0) {
    return Error::os();
  }
  if (size == 0) {
    return fd;
  }
  char last = 0;
  const auto count = os::retry([&] { return ::pread(fd->get(), &last, 1, size - 1); });
  if (count < 0) {
    return Error::os();
  }
  if (count == 0) {
    return Error::text("failed to fill whole buffer");
  }
  if (last != '\n') {
    if (auto wrote = os::write_all(fd->get(), "\n"); !wrote) {
      return wrote.error();
    }
  }
  return fd;
}

// A stored secret is used only if its file is regular and exactly secret.size() bytes long.
// Anything else, a missing file included, is replaced by fresh random bytes written atomically
// with mode 0600.
Result<Secret> load_or_make_secret(const std::filesystem::path& dir, const RandomSource& random) {
  Secret secret{};
  // One byte more than a secret tells a longer file from one of the right size.
  const os::ReadLimits limits{secret.size() + 1, true};
  if (auto stored = os::read_file(dir / "secret", limits); stored && stored->size() == secret.size()) {
    std::copy(stored->begin(), stored->end(), secret.begin());
    return secret;
  }
  if (auto made = random(secret.data(), secret.size()); !made) {
    return made.error();
  }
  const std::string_view bytes(reinterpret_cast<const char*>(secret.data()), secret.size());
  if (auto stored = os::write_private_file(dir, "secret", bytes); !stored) {
    return stored.error();
  }
  return secret;
}

// Negative times clamp to the epoch. Trace for 0: z=719468, era=4, doe=135080, yoe=369, doy=306,
// mp=10, so day=1, month=1 and year=369+1600+1=1970, giving 1970-01-01T00:00:00Z.
std::string format_iso8601(std::int64_t seconds) {
  const auto total = static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds);
  const std::uint64_t days = total / 86400;
  const std::uint64_t of_day = total % 86400;
  // Civil date from a day count: eras of 400 years starting on March 1.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04" PRIu64 "-%02" PRIu64 "-%02" PRIu64 "T%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 "Z",
                year, month, day, of_day / 3600, of_day % 3600 / 60, of_day % 60);
  return text;
}

std::string now_iso8601() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return format_iso8601(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void set_mode(const std::filesystem::path& path, unsigned mode) noexcept {
  const auto& native = path.native();
  // c_str() would cut the path at an embedded NUL and name another file, so such a path is left
  // alone.
  if (native.find('\0') != std::string::npos) {
    return;
  }
  os::retry([&] { return ::chmod(native.c_str(), static_cast<mode_t>(mode)); });
}

EventReceiver::~EventReceiver() {
  if (queue_) {
    queue_->close();
  }
}

boost::asio::awaitable<std::optional<QueueItem>> EventReceiver::pop() { return queue_->pop(); }

// platform starts as the empty platform, so it is never null before start.
Inner::Inner(std::filesystem::path dir_, State opening, std::shared_ptr<EventQueue> queue, Startup pair, os::Fd lock_)
    : dir(std::move(dir_)),
      state_tx(std::move(opening)),
      events_tx(std::move(queue)),
      startup{{}, std::optional<Startup>(std::move(pair))},
      lock{{}, std::move(lock_)},
      platform{{}, empty_platform()} {}

// Only the engine's own tasks and its handles hold the record, so this runs once every handle
// is gone and the tasks ended (stopped, or destroyed with their runtime). Anything still
// queued is dropped and its sender released.
Inner::~Inner() {
  events_tx->close();
  tasks.close();
}

}  // namespace engine

// The lock is taken with a non-blocking exclusive flock before the secret or log is touched, so a
// second process fails with "already running". The log is read before it is opened for append,
// because opening may add a newline. The lock descriptor stays in Inner until stop.
Result<Engine> Engine::open(std::filesystem::path dir) {
  if (!dir.empty()) {
    std::error_code failed;
    std::filesystem::create_directories(dir, failed);
    if (failed) {
      return Error::from(failed);
    }
  }
  engine::set_mode(dir, 0700);

  auto lock = os::open(dir / "lock", O_RDWR | O_CREAT, 0666);
  if (!lock) {
    return lock.error();
  }
  if (os::retry([&] { return ::flock(lock->get(), LOCK_EX | LOCK_NB); }) != 0) {
    return Error::text("LanternQuill is already running");
  }

  auto secret = engine::load_or_make_secret(dir);
  if (!secret) {
    return secret.error();
  }
  const auto log_path = dir / "events.jsonl";
  State opening;
  opening.events = engine::read_log(log_path);
  opening.secret = *secret;
  auto log = engine::open_log_for_append(log_path);
  if (!log) {
    return log.error();
  }

  auto queue = std::make_shared<engine::EventQueue>();
  engine::Startup startup{engine::EventReceiver(queue), engine::LogFile(std::move(*log))};
  return Engine(std::make_shared<engine::Inner>(std::move(dir), std::move(opening), std::move(queue),
                                                std::move(startup), std::move(*lock)));
}

}  // namespace lanternquill
