/*
 * Starts a program with posix_spawn and waits for it to end, with standard input on /dev/null and
 * standard output and error on two separate pipes. `run` builds the pipes, the spawn file actions
 * and signal attributes, the argument vector and the environment, then spawns the child. It next
 * closes its own write ends, drains both pipes through `collect`, and only then reaps the child
 * with waitpid. The draining must come first, because a child blocked on a full pipe would never
 * exit.
 */
#include "platform/standin/command_runner.hpp"

#include "os/os.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

extern char** environ;  // NOLINT: the process environment, as POSIX declares it

namespace lanternquill::platform::standin {
namespace {

// Owns the spawn file actions and attributes for one run, so every early return in `run` still
// destroys them. Copying is deleted because a copy would destroy them twice.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

// Keeps each inherited NAME=VALUE entry whose name no override matches, then appends every
// override; an entry with no '=' is compared whole. Example: with PATH=/bin inherited and the
// override (PATH, /usr/bin), the result holds PATH=/usr/bin once, at the end.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** at = environ; at != nullptr && *at != nullptr; ++at) {
    const std::string_view entry(*at);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) {
      replaced = replaced || name == key;
    }
    if (!replaced) {
      entries.emplace_back(entry);
    }
  }
  for (const auto& [key, value] : overrides) {
    entries.push_back(key + "=" + value);
  }
  return entries;
}

// The pointers point into `texts`, which must stay alive and unchanged until the spawn. The
// trailing null ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

// Reads both pipes until both are closed, so a child filling either one never waits on the other.
void collect(os::Fd& out_pipe, os::Fd& err_pipe, std::string& out, std::string& err) {
  std::array<pollfd, 2> watched{{{out_pipe.get(), POLLIN, 0}, {err_pipe.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<os::Fd*, 2> pipes{&out_pipe, &err_pipe};
  std::array<char, 65536> buffer{};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Closing the read ends lets a child still writing end on a broken pipe, not hang.
      out_pipe.reset();
      err_pipe.reset();
      return;
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      // A closed stream has its fd set to -1, which poll skips.
      if (watched[i].fd < 0 || watched[i].revents == 0) {
        continue;
      }
      const ssize_t got = ::read(watched[i].fd, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      // End of file (0) or any read error other than EINTR or EAGAIN closes that stream for good.
      if (got <= 0) {
        pipes[i]->reset();
        watched[i].fd = -1;
        --open_count;
        continue;
      }
      std::string& sink = *sinks[i];
      // Bytes past the limit are still read but dropped. `room` cannot underflow, because the
      // string never grows past `output_limit`.
      const std::size_t room = ProcessRunner::output_limit - sink.size();
      sink.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
    }
  }
}

}  // namespace

std::string ExitStatus::describe() const {
  if (kind == Kind::exited) {
    return "exit " + std::to_string(value);
  }
  // sigdescr_np gives the text for a signal number, or null for an unknown one.
  const char* description = ::sigdescr_np(value);
  return "signal " + std::to_string(value) + " (" +
         (description == nullptr ? std::string("unknown signal") : std::string(description)) + ")";
}

Result<CommandOutput> ProcessRunner::run(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments) {
  // posix_spawn searches no PATH, so a relative path is refused before any pipe is made.
  if (!program.is_absolute()) {
    return Error::text("not an absolute path: " + program.string());
  }
  auto out_pipe = os::make_pipe();
  if (!out_pipe) {
    return out_pipe.error();
  }
  auto err_pipe = os::make_pipe();
  if (!err_pipe) {
    return err_pipe.error();
  }
  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, out_pipe->write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, err_pipe->write.get(), 2);
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
  // Ignored signals (SIGPIPE is ignored here) and a blocked mask would otherwise pass to the child.
  sigset_t defaults;
  ::sigfillset(&defaults);
  ::sigdelset(&defaults, SIGKILL);
  ::sigdelset(&defaults, SIGSTOP);
  sigset_t mask;
  ::sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(&setup.attributes_, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attributes_, &mask);
  ::posix_spawnattr_setflags(&setup.attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(arguments.size() + 1);
  argv_texts.push_back(program.string());
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<std::string> environment_texts = child_environment(environment_);
  std::vector<char*> envp = pointers(environment_texts);

  pid_t child = -1;
  const int failed = ::posix_spawn(&child, argv_texts.front().c_str(), &setup.actions_,
                                   &setup.attributes_, argv.data(), envp.data());
  if (failed != 0) {
    return Error::os(failed);
  }
  // The parent's copies of the write ends must close, or `collect` would never see end of file.
  out_pipe->write.reset();
  err_pipe->write.reset();

  CommandOutput output;
  collect(out_pipe->read, err_pipe->read, output.out, output.err);
  int status = 0;
  // Retries on EINTR; any other waitpid failure discards the collected output and reports the
  // system error.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return Error::os();
    }
  }
  if (WIFSIGNALED(status)) {
    output.status = {ExitStatus::Kind::signalled, WTERMSIG(status)};
  } else {
    output.status = {ExitStatus::Kind::exited, WEXITSTATUS(status)};
  }
  return output;
}

}  // namespace lanternquill::platform::standin
