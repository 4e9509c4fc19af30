/*
 * Starts a relay as a child process, waits until it serves, and reads its resource use from /proc
 * while it runs. start runs the bench proxy with pipes on its standard input and output and
 * expects "ready" as its first line; start_haproxy writes a configuration into a fresh temporary
 * folder, runs HAProxy with its output in that folder, and polls each listening port until it
 * accepts. Each child is forked with a parent-death signal and exec'd; the destructor kills and
 * reaps a process not stopped and removes the folder. stop ends the proxy by closing its input,
 * and HAProxy by SIGUSR1.
 */
#include "proxy_process.hpp"

#include "os/os.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace lanternquill::bench {
namespace {

// For pid 42 and "stat" this gives "/proc/42/stat".
std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// An unreadable file reads as empty, so the parsers below see no fields rather than an error.
std::string read_text(const std::string& path) {
  auto text = os::read_file(path);
  return text ? std::move(*text) : std::string();
}

// Stops at the first error, so a directory that is gone, such as that of an ended process, counts
// 0.
std::size_t count_entries(const std::string& directory) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(directory, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++count;
  }
  return count;
}

std::string describe(int status) {
  if (WIFEXITED(status)) {
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return std::string("ended by signal ") + strsignal(WTERMSIG(status));
  }
  return "ended";
}

// The first line the proxy writes, within `limit`.
Result<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  // Reads one byte at a time so nothing past the newline is taken from the pipe. The time left is
  // recomputed on each pass, so a poll that fails or is interrupted only loops back to the
  // deadline check.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Error::text("the proxy did not report within " + std::to_string(limit.count()) + " ms");
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    // End of file means the child closed its output, that is, it ended without a line.
    if (n <= 0) {
      return Error::text("the proxy ended before it served");
    }
    if (c == '\n') {
      return line;
    }
    line.push_back(c);
  }
}

// Starts `args` (the program first) with the given standard input and output; standard error
// goes where standard output goes `with_errors`, else stays this process's. The child is killed
// when the thread that started it ends, however it ends: HAProxy, unlike the proxy, would not end
// by itself. Call it from the main thread.
Result<pid_t> spawn(std::vector<std::string> args, int input, int output, bool with_errors) {
  // The pointers point into `args`, which lives until this function returns, so they stay valid
  // through execve; building them before fork keeps allocation out of the child.
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  // The exec's error, if any, comes back through a pipe that the exec closes.
  auto failure = os::make_pipe();
  if (!failure) {
    return failure.error();
  }
  // Taken before fork: if the parent dies before the child's prctl, the death signal never comes,
  // and the changed parent pid shows it.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    return Error::text("cannot start " + args.front() + ": " + Error::os(errno).message());
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(127);
    }
    // execve does not search PATH, so `args.front()` must be a path. It returns only on failure;
    // then errno, from it or from a dup2, goes into the pipe.
    if (::dup2(input, 0) >= 0 && ::dup2(output, 1) >= 0 && (!with_errors || ::dup2(output, 2) >= 0)) {
      ::execve(argv.front(), argv.data(), environ);
    }
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(failure->write.get(), &error, sizeof error);
    ::_exit(127);
  }
  // Without closing the parent's own write end, the read below would never see end of file after a
  // successful exec.
  failure->write.reset();
  int error = 0;
  // A full int read means the exec failed; the child has already called _exit(127) and is reaped
  // here so no zombie stays. A read of 0 bytes means the exec went through.
  if (os::retry([&] { return ::read(failure->read.get(), &error, sizeof error); }) == sizeof error) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Error::text("cannot start " + args.front() + ": " + Error::os(error).message());
  }
  return pid;
}

// HAProxy's configuration: one plain TCP relay per pair, at most `connections` at once, nothing
// logged, time limits far beyond any phase.
std::string haproxy_configuration(unsigned threads, std::size_t connections,
                                  const std::vector<std::pair<std::uint16_t, std::uint16_t>>& relays) {
  std::ostringstream out;
  out << "global\n"
      << "    nbthread " << threads << "\n"
      << "    maxconn " << connections << "\n"
      << "defaults\n"
      << "    mode tcp\n"
      << "    maxconn " << connections << "\n"
      << "    timeout connect 10s\n"
      << "    timeout client 1h\n"
      << "    timeout server 1h\n";
  for (std::size_t i = 0; i < relays.size(); ++i) {
    out << "listen relay" << i << "\n"
        << "    bind 127.0.0.1:" << relays[i].first << "\n"
        << "    server to" << i << " 127.0.0.1:" << relays[i].second << "\n";
  }
  return out.str();
}

}  // namespace

Result<ProxyProcess> ProxyProcess::start(const std::string& program, std::uint16_t port, unsigned threads,
                                         const std::vector<std::string>& extra) {
  auto input = os::make_pipe();
  auto output = os::make_pipe();
  if (!input || !output) {
    return !input ? input.error() : output.error();
  }
  // With port 9000 and threads 0 this gives "--port 9000 --threads 0", then `extra` in order.
  std::vector<std::string> args{program, "--port", std::to_string(port), "--threads", std::to_string(threads)};
  args.insert(args.end(), extra.begin(), extra.end());
  // Standard error is not redirected, so the proxy's diagnostics appear on this process's standard
  // error.
  auto pid = spawn(std::move(args), input->read.get(), output->write.get(), false);
  // Closing the parent's copies leaves the child as the only holder: its output closing then ends
  // read_line, and closing input_ later gives it end of file.
  input->read.reset();
  output->write.reset();
  if (!pid) {
    return pid.error();
  }
  // Made before the wait, so that if read_line fails, the destructor kills and reaps the child.
  ProxyProcess process(*pid, std::move(input->write), port);
  auto line = read_line(output->read.get(), std::chrono::seconds(10));
  if (!line) {
    return line.error();
  }
  // Any other line, such as the bind error proxy_main prints, becomes the error text.
  if (*line != "ready") {
    return Error::text("the proxy did not serve: " + *line);
  }
  return process;
}

Result<ProxyProcess> ProxyProcess::start_haproxy(const std::string& program, unsigned threads,
                                                 const std::vector<std::pair<std::uint16_t, std::uint16_t>>& relays) {
  std::string folder = (std::filesystem::temp_directory_path() / "lq-bench-haproxy.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so `folder` holds the real name afterwards.
  if (::mkdtemp(folder.data()) == nullptr) {
    return Error::text("cannot make a folder for HAProxy: " + Error::os(errno).message());
  }
  const std::filesystem::path configuration = std::filesystem::path(folder) / "haproxy.cfg";
  // Two descriptors per relayed connection, and some to spare for HAProxy's own.
  const std::size_t limit = raise_descriptor_limit();
  // A limit of 65536 gives (65536 - 1024) / 2 = 32256 connections; any limit up to 2048 gives 512.
  const std::size_t connections = limit > 2048 ? (limit - 1024) / 2 : 512;
  if (auto written = os::write_file_atomic(configuration, haproxy_configuration(threads, connections, relays)); !written) {
    std::filesystem::remove_all(folder);
    return written.error();
  }
  // HAProxy gets no input; both its output and errors go to the "output" file, read back when it
  // fails to serve.
  auto input = os::open("/dev/null", O_RDONLY);
  auto output = os::open(std::filesystem::path(folder) / "output", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!input || !output) {
    std::filesystem::remove_all(folder);
    return !input ? input.error() : output.error();
  }
  // -db: in the foreground, one process, not a daemon.
  auto pid = spawn({program, "-db", "-f", configuration.string()}, input->get(), output->get(), true);
  if (!pid) {
    std::filesystem::remove_all(folder);
    return pid.error();
  }
  // No input descriptor, so stop uses SIGUSR1 for it; port_ is the first relay's listening port,
  // or 0 with no relays.
  ProxyProcess process(*pid, os::Fd(), relays.empty() ? 0 : relays.front().first);
  // Set before the waits, so an early return below removes the folder through the destructor,
  // which also kills HAProxy.
  process.folder_ = folder;
  for (const auto& relay : relays) {
    if (auto accepting = process.wait_accepting(relay.first, std::chrono::seconds(10)); !accepting) {
      return Error::text("HAProxy did not serve: " + accepting.error().message() + "; it wrote: " +
                         read_text(process.folder_ / "output"));
    }
  }
  return process;
}

// Checks liveness on each pass, so a child that crashes fails at once instead of after the whole
// limit; polls every 5 ms.
Result<void> ProxyProcess::wait_accepting(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto alive = check_alive(); !alive) {
      return alive;
    }
    if (connect_loopback(port)) {
      return {};
    }
    // Tested after the connect attempt, so even a zero limit makes one attempt.
    if (std::chrono::steady_clock::now() > deadline) {
      return Error::text("port " + std::to_string(port) + " did not accept within " + std::to_string(limit.count()) +
                         " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The source keeps pid -1, ended_ true and an empty folder, so its destructor neither kills nor
// removes anything.
ProxyProcess::ProxyProcess(ProxyProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      port_(other.port_),
      ended_(std::exchange(other.ended_, true)),
      folder_(std::exchange(other.folder_, {})) {}

// The blocking waitpid after SIGKILL reaps the child, so no zombie stays.
ProxyProcess::~ProxyProcess() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(folder_, ignored);
  }
}

// A reaped pid cannot be waited for again, so ended_ records the end; a waitpid that fails (-1)
// counts as alive.
Result<void> ProxyProcess::check_alive() {
  if (ended_) {
    return Error::text("the proxy has ended");
  }
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    ended_ = true;
    return Error::text("the proxy " + describe(status));
  }
  return {};
}

Result<void> ProxyProcess::stop() {
  if (auto alive = check_alive(); !alive) {
    return alive;
  }
  // Only start sets input_; closing it gives the proxy end of file on its standard input, which
  // ends its read loop.
  if (input_.valid()) {
    input_.reset();
  } else {
    ::kill(pid_, SIGUSR1);  // HAProxy's soft stop: it ends once no connection is left
  }
  // Polls every 5 ms for 10 s, then kills and reaps it so the destructor has nothing left to do.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      ended_ = true;
      return Error::text("the proxy did not end within 10 s of being told to");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ended_ = true;
  // Only exit status 0 counts as clean; a signal or nonzero status is reported.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error::text("the proxy " + describe(status) + " when told to end");
  }
  return {};
}

// rfind finds the last ')' in case the name holds one; +2 skips ") ". The state field is then
// values[0], so utime and stime are values[11] and values[12]; 250 ticks at 100 per second give
// 2.5 s.
double ProxyProcess::cpu_seconds() const {
  const std::string stat = read_text(proc_path(pid_, "stat"));
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  if (values.size() < 13) {
    return 0;
  }
  const double ticks = std::stod(values[11]) + std::stod(values[12]);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// statm's second field is resident pages: 1000 pages of 4096 bytes give 4096000.
std::uint64_t ProxyProcess::resident_bytes() const {
  std::istringstream statm(read_text(proc_path(pid_, "statm")));
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t ProxyProcess::open_descriptors() const { return count_entries(proc_path(pid_, "fd")); }

// The line reads "Max open files" (14 characters), then the soft and hard limits; >> skips the
// spaces and takes the soft one. A value such as "unlimited" does not parse and gives 0.
std::size_t ProxyProcess::descriptor_limit() const {
  std::istringstream limits(read_text(proc_path(pid_, "limits")));
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream values(line.substr(14));
      std::size_t soft = 0;
      values >> soft;
      return soft;
    }
  }
  // 1024 when no such line is found, as when the file cannot be read.
  return 1024;
}

// Sums each thread's counts from /proc/PID/task/TID/status; threads that have already exited are
// not in the sum.
ContextSwitches ProxyProcess::context_switches() const {
  ContextSwitches switches;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc_path(pid_, "task"), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::istringstream status(read_text((it->path() / "status").string()));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        switches.voluntary += std::stoull(line.substr(line.find(':') + 1));
      } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        switches.involuntary += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return switches;
}

std::size_t ProxyProcess::threads() const { return count_entries(proc_path(pid_, "task")); }

// Each directory name under task is a thread id; a failing sched_setaffinity is ignored and the
// loop goes on.
void ProxyProcess::pin(const cpu_set_t& cpus) const {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc_path(pid_, "task"), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto thread = static_cast<pid_t>(std::stol(it->path().filename().string()));
    ::sched_setaffinity(thread, sizeof cpus, &cpus);
  }
}

// Reads the limit again after setrlimit, so the result is the limit in effect even when raising
// failed; 1024 if it cannot be read.
std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 1024;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

Result<os::Fd> connect_loopback(std::uint16_t port) {
  auto socket = os::socket(AF_INET, SOCK_STREAM);
  if (!socket) {
    return socket.error();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection, as while nothing listens yet, comes back as an error, which
  // wait_accepting takes as "not yet".
  if (os::retry([&] { return ::connect(socket->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address); }) !=
      0) {
    return Error::os();
  }
  return socket;
}

std::size_t own_open_descriptors() { return count_entries("/proc/self/fd"); }

}  // namespace lanternquill::bench
