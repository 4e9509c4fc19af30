// What the engine keeps on disk: the decision log, the secret, and the small helpers around
// them. Internal to the engine module.
#pragma once

#include "os/os.hpp"
#include "state/state.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace lanternquill::engine {

/// The decision log, open for appending. Lines are handed to the operating system with plain
/// writes, without user-space buffering. After an append that failed part-way, the next append
/// starts with a line end, so a fragment never glues onto the next decision. Not thread-safe:
/// the event loop is its only writer.
class LogFile {
 public:
  /// `write` replaces the system's write(2); tests hand in one that fails.
  explicit LogFile(os::Fd fd, os::WriteCall write = {});

  /// Writes the event's compact JSON and one LF.
  Result<void> append(const Event& event);

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  os::Fd fd_;
  os::WriteCall write_;
  bool at_line_start_ = true;
};

/// Where 32 random bytes for a new secret come from; a failure fails `Engine::open`.
using RandomSource = std::function<Result<void>(std::uint8_t* data, std::size_t size)>;

/// The operating system's cryptographically secure random source.
Result<void> system_random(std::uint8_t* data, std::size_t size);

/// The decision events of a log file, in file order. Lines that do not read as an event are
/// skipped; an unreadable or missing file gives an empty list. Never fails.
std::vector<Event> read_log(const std::filesystem::path& path);

/// Opens (creating it if missing) the decision log for appending, sets it to 0600 and makes sure
/// that it ends with a line end.
Result<os::Fd> open_log_for_append(const std::filesystem::path& path);

/// The secret stored in "secret" of `dir` when it holds exactly 32 bytes; otherwise a new one
/// from `random`, stored through "secret.tmp" (created 0600, synced, renamed over "secret").
Result<Secret> load_or_make_secret(const std::filesystem::path& dir, const RandomSource& random = system_random);

/// The current UTC time as YYYY-MM-DDTHH:MM:SSZ. Never fails.
std::string now_iso8601();

/// `seconds` since 1970-01-01T00:00:00 UTC as YYYY-MM-DDTHH:MM:SSZ (negative counts as 0).
std::string format_iso8601(std::int64_t seconds);

/// Sets the permission bits of `path`; any failure is ignored.
void set_mode(const std::filesystem::path& path, unsigned mode) noexcept;

}  // namespace lanternquill::engine
