/*
 * Tests the thin POSIX layer: descriptor ownership, and pipes and sockets opened close-on-exec. It
 * also covers bounded file reads, write_all with an injected write call, atomic private file
 * writes, and Unix socket addresses and connections with time limits. The last test covers the
 * data folder chosen from environment variables. Each test uses its own TempDir or socket pair,
 * and the Variable helper puts environment variables back so later tests see them unchanged.
 */
#include "os/os.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace lanternquill {
namespace {

using testing::TempDir;

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// lstat reads a symlink's own mode. The mask keeps the setuid, setgid and sticky bits, so a stray
// bit would fail a comparison with 0600.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(Fd, ClosesOnceWhenMovedAndDestroyed) {
  int raw = -1;
  {
    os::Fd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = first.get();
    ASSERT_GE(raw, 0);
    // Moving leaves the source invalid while the descriptor stays open under its new owner.
    os::Fd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    os::Fd third;
    third = std::move(second);
    // The descriptor is still open after two moves, with close-on-exec as it was opened.
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the descriptor is closed with its last owner";
}

TEST(Pipe, BothEndsAreCloseOnExecAndCarryBytes) {
  auto pipe = os::make_pipe(O_NONBLOCK);
  ASSERT_TRUE(pipe) << pipe.error().message();
  for (const int fd : {pipe->read.get(), pipe->write.get()}) {
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
  ASSERT_TRUE(os::write_all(pipe->write.get(), "through"));
  // Closing the write end gives the reader end of file, which read_all needs in order to return.
  pipe->write.reset();
  EXPECT_EQ(os::read_all(pipe->read.get()).value(), "through");

  auto socket = os::socket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(socket);
  EXPECT_EQ(::fcntl(socket->get(), F_GETFD), FD_CLOEXEC);
}

TEST(ReadFile, ReadsWholeOrLimitedAndRefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string big(200'000, 'x');
  put(dir.path() / "big", big);
  EXPECT_EQ(os::read_file(dir.path() / "big").value(), big);
  // max_bytes cuts the read at 33 of the 200000 bytes.
  EXPECT_EQ(os::read_file(dir.path() / "big", {.max_bytes = 33}).value(), std::string(33, 'x'));

  const auto missing = os::read_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().os_number(), ENOENT) << "callers tell a missing file from others";

  // A FIFO without a writer would block a plain open for ever.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // With regular_only the FIFO is refused with EINVAL instead of being opened.
  const auto fifo = os::read_file(dir.path() / "fifo", {.regular_only = true});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "Invalid argument (os error 22)");
  EXPECT_FALSE(os::read_file(dir.path(), {.regular_only = true})) << "a folder is not a regular file";
}

TEST(WriteAll, CountsWhatMadeItAndNamesTheFailure) {
  struct Case {
    const char* name;
    os::WriteCall write;
    std::size_t written;
    std::string error;
  };
  // The fake write calls stage short writes of 3 bytes (10 bytes as 3+3+3+1), one EINTR that is
  // retried, a zero return that is an error of its own, and 4 bytes before ENOSPC.
  const Case cases[] = {
      {"short writes are continued",
       [](int, const void*, std::size_t size) -> ssize_t { return size > 3 ? 3 : static_cast<ssize_t>(size); }, 10, ""},
      {"an interrupted write is retried",
       [calls = 0](int, const void*, std::size_t size) mutable -> ssize_t {
         if (calls++ == 0) {
           errno = EINTR;
           return -1;
         }
         return static_cast<ssize_t>(size);
       },
       10, ""},
      {"a write that takes nothing fails", [](int, const void*, std::size_t) -> ssize_t { return 0; }, 0,
       "failed to write whole buffer"},
      {"a failure after some bytes keeps their count",
       [calls = 0](int, const void*, std::size_t) mutable -> ssize_t {
         if (calls++ == 0) {
           return 4;
         }
         errno = ENOSPC;
         return -1;
       },
       4, "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting 99 must be overwritten with exactly the count that landed, even on failure.
    std::size_t written = 99;
    const auto wrote = os::write_all(-1, "0123456789", written, c.write);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(wrote ? "" : wrote.error().message(), c.error);
  }
}

TEST(ReadAll, APeerThatResetsAfterItsReplyEndsTheStream) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  os::Fd ours(pair[0]);
  ASSERT_TRUE(os::write_all(ours.get(), "request bytes the peer never reads"));
  ASSERT_TRUE(os::write_all(pair[1], "reply"));
  ::close(pair[1]);  // closed with our bytes unread: a reset after its reply
  EXPECT_EQ(os::read_all(ours.get()).value(), "reply");
}

TEST(WriteAll, ASocketWhosePeerIsGoneFailsWithoutASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  os::Fd ours(pair[0]);
  ::close(pair[1]);
  // With SIGPIPE at its default action, the test only survives if write_all keeps the signal from
  // being raised and returns EPIPE instead.
  const auto previous = std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test program
  const auto wrote = os::write_all(ours.get(), "hello");
  std::signal(SIGPIPE, previous);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message(), "Broken pipe (os error 32)");
}

TEST(WriteFileAtomic, ReplacesWholeWithItsModeFromTheStart) {
  TempDir dir;
  const auto path = dir.path() / "token";
  // The old file is 0644, and the stale 0666 temporary is longer than the new content.
  put(path, "old");
  ::chmod(path.c_str(), 0644);
  // A temporary left over from an earlier failure, wider than it may be.
  put(dir.path() / "token.tmp", "stale and longer than the new content");
  ::chmod((dir.path() / "token.tmp").c_str(), 0666);

  ASSERT_TRUE(os::write_private_file(dir.path(), "token", "new"));
  // Exactly "new" at 0600 shows that neither the stale bytes nor the stale mode carried over; the
  // temporary is gone as well.
  EXPECT_EQ(contents(path), "new");
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "token.tmp"));

  // write_file_atomic takes its mode from the options, here 0644.
  ASSERT_TRUE(os::write_file_atomic(dir.path() / "entry.desktop", "[Desktop Entry]\n", {.mode = 0644}));
  EXPECT_EQ(mode_of(dir.path() / "entry.desktop"), 0644);
}

TEST(WriteFileAtomic, FailsWithoutTouchingAnything) {
  TempDir dir;
  // A folder that does not exist is reported as ENOENT and is not created.
  const auto missing = os::write_private_file(dir.path() / "no-such-folder", "token", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-folder"));

  // A link planted at the temporary's name is not followed.
  put(dir.path() / "victim", "keep");
  std::filesystem::create_symlink(dir.path() / "victim", dir.path() / "secret.tmp");
  put(dir.path() / "secret", "old");
  const auto planted = os::write_private_file(dir.path(), "secret", "new");
  ASSERT_FALSE(planted);
  // Both the link's target and the real secret keep their old content.
  EXPECT_EQ(contents(dir.path() / "victim"), "keep");
  EXPECT_EQ(contents(dir.path() / "secret"), "old");
}

TEST(UnixAddress, FitsPathsAndAbstractNames) {
  // sun_path holds a path of at most its size minus one, leaving room for the terminating NUL; one
  // byte more fails with ENAMETOOLONG.
  const std::string longest_path(sizeof(sockaddr_un::sun_path) - 1, 'p');
  EXPECT_TRUE(os::unix_address(longest_path));
  const auto too_long = os::unix_address(longest_path + "p");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "File name too long (os error 36)");

  const std::string abstract = std::string(1, '\0') + "name";
  const auto address = os::unix_address(abstract);
  ASSERT_TRUE(address);
  // An abstract name starts with a NUL and has no terminator, so the length is the offset of
  // sun_path plus the name's 5 bytes.
  EXPECT_EQ(address->size, offsetof(sockaddr_un, sun_path) + abstract.size()) << "no NUL is counted";
}

TEST(ConnectUnix, ReachesAListenerAndTellsItsCredentials) {
  TempDir dir;
  const auto address = os::unix_address((dir.path() / "s.sock").native()).value();
  auto listener = os::listen_unix(address);
  ASSERT_TRUE(listener);
  // The client stays blocking, but its reads get a time limit of 200 ms, which the final read
  // below relies on.
  auto client = os::connect_unix(address, std::chrono::milliseconds(200));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(::fcntl(client->get(), F_GETFL) & O_NONBLOCK, 0) << "the connection blocks, within its limits";
  const int accepted = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  os::Fd server(accepted);
  // The accepted side sees this very process as its peer, since both ends live in the test.
  const auto peer = os::peer_credentials(server.get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->pid, ::getpid());

  // The connection's reads are limited too: a silent peer ends the wait.
  char byte = 0;
  EXPECT_EQ(::read(client->get(), &byte, 1), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(ConnectUnix, GivesUpOnNobodyAndOnAFullQueue) {
  TempDir dir;
  const auto nobody = os::connect_unix(os::unix_address((dir.path() / "none.sock").native()).value(),
                                       std::chrono::seconds(1));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "No such file or directory (os error 2)");

  // A listener that never accepts, with a queue of one: later clients time out.
  const auto address = os::unix_address(std::string(1, '\0') + "lq-os-test-" + std::to_string(::getpid())).value();
  os::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), address.raw(), address.size), 0);
  // A backlog of 0 lets only a few connections queue before later ones wait unanswered.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // Queued connections are kept open so they keep taking up the backlog.
  std::vector<os::Fd> queued;
  Result<os::Fd> last = Error::text("not tried");
  // The loop stops at the first connection that times out, within eight tries, and that failure
  // must be ETIMEDOUT.
  for (int i = 0; i < 8; ++i) {
    last = os::connect_unix(address, std::chrono::milliseconds(100));
    if (!last) {
      break;
    }
    queued.push_back(std::move(*last));
  }
  ASSERT_FALSE(last) << "the queue never filled";
  EXPECT_EQ(last.error().message(), "Connection timed out (os error 110)");
}

}  // namespace
}  // namespace lanternquill

namespace lanternquill {
namespace {

// Restores one environment variable when it goes.
class Variable {
 public:
  // Saves the variable's value at construction, or its absence if it is not set.
  explicit Variable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) {
      saved_ = value;
    }
  }
  // Restores the saved value, or unsets a variable that was not set before.
  ~Variable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after a later change.
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(DefaultDataDirectory, FollowsTheVariablesInTurn) {
  namespace fs = std::filesystem;
  Variable home_variable("HOME");
  Variable lq_variable("LANTERNQUILL_HOME");
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("LANTERNQUILL_HOME", "/data/lq", 1);
  // The override variable wins over HOME when it is set.
  EXPECT_EQ(os::default_data_directory(), fs::path("/data/lq"));
  ::setenv("LANTERNQUILL_HOME", "", 1);
  // Even set to an empty string, the override still wins and gives an empty path.
  EXPECT_EQ(os::default_data_directory(), fs::path(""));
  ::unsetenv("LANTERNQUILL_HOME");
  // With the override unset, the folder is built under HOME.
  EXPECT_EQ(os::default_data_directory(), fs::path("/home/someone/Library/Application Support/LanternQuill"));
  EXPECT_EQ(os::home_directory(), fs::path("/home/someone"));
  ::setenv("HOME", "", 1);
  const auto from_account = os::default_data_directory();
  EXPECT_EQ(from_account.filename(), "LanternQuill");
  EXPECT_NE(from_account, fs::path("/home/someone/Library/Application Support/LanternQuill"));
  // An empty HOME counts as none: the account's home folder, where the user database names one.
  const auto account_home = os::home_directory();
  // The account's home is asked for, and it must not come back as an empty path.
  EXPECT_NE(account_home, fs::path(""));
  // The account may have no home folder, so the path is only compared when one is found.
  if (account_home) {
    EXPECT_EQ(from_account, *account_home / "Library" / "Application Support" / "LanternQuill");
  }
}

}  // namespace
}  // namespace lanternquill
