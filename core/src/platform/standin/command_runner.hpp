// Running a helper program: by absolute path with an argument vector (never through a shell or
// a search of PATH), standard input from /dev/null, standard output and error collected
// together, no descriptor but 0 to 2 handed to the child.
#pragma once

#include "os/error.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lanternquill::platform::standin {

/// How a child process ended.
struct ExitStatus {
  enum class Kind { exited, signalled };
  Kind kind = Kind::exited;
  int value = 0;  // the exit code, or the number of the signal that ended it

  [[nodiscard]] bool success() const noexcept { return kind == Kind::exited && value == 0; }
  /// "exit 4" for exit code 4; "signal 9 (Killed)" for a child ended by signal 9.
  [[nodiscard]] std::string describe() const;

  bool operator==(const ExitStatus&) const = default;
};

/// What a finished child left behind. Each stream is cut at `ProcessRunner::output_limit`.
struct CommandOutput {
  std::string out;
  std::string err;
  ExitStatus status;
};

/// Runs programs. Implementations are safe to use from several threads at once.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  /// Runs `program` (an absolute path) with `arguments` after its own name and waits for it to
  /// end. Fails only when the program cannot be started, with the system's reason.
  virtual Result<CommandOutput> run(const std::filesystem::path& program,
                                    const std::vector<std::string>& arguments) = 0;
};

/// Runs real child processes.
class ProcessRunner final : public CommandRunner {
 public:
  /// Bytes kept of each output stream; the rest is read and dropped so the child never blocks.
  static constexpr std::size_t output_limit = std::size_t{1} << 20;

  /// Children get this process's environment, with `environment` (name, value) set over it.
  explicit ProcessRunner(std::vector<std::pair<std::string, std::string>> environment = {})
      : environment_(std::move(environment)) {}

  Result<CommandOutput> run(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments) override;

 private:
  std::vector<std::pair<std::string, std::string>> environment_;
};

}  // namespace lanternquill::platform::standin
