/*
 * Tests the app's start-up path. The embedded tray icon is checked chunk by chunk as a PNG, and
 * the background flag must match only exact argument text. start_up, serve_reopen and
 * request_reopen are driven together, so that a second launch in the same LANTERNQUILL_HOME folder
 * prints an error and asks the first copy to re-open. Re-open requests travel over a socket whose
 * name comes from the folder. The tests check that every spelling of one folder gives one name,
 * and that a listener which never answers or belongs to another user is refused. They also check
 * that a name already taken makes serve_reopen fail.
 */
#include "main/startup.hpp"
#include "os/os.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace lanternquill::app {
namespace {

namespace fs = std::filesystem;

// Bitwise reflected CRC-32, the check value PNG stores after each chunk: start from all ones, fold
// in each byte a bit at a time, and invert at the end.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // 0U - (crc & 1U) is all ones when the bit shifted out is 1 and zero otherwise, so the
      // polynomial is XORed in only then, without a branch.
      crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

// Reads four bytes most significant first, as PNG stores lengths, sizes and CRCs; {0, 0, 0, 13}
// gives 13. The caller must have four readable bytes at the pointer.
std::uint32_t big_endian(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

TEST(TrayIcon, IsA36PixelRgbaPngOfFourChunks) {
  const auto image = tray_icon_png();
  // 715 bytes is also the size the start-up test expects after start_up replaces a stale tray
  // file.
  ASSERT_EQ(image.size(), 715U);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_TRUE(std::equal(std::begin(signature), std::end(signature), image.begin()));
  std::vector<std::string> kinds;
  // Chunks start after the 8-byte signature; each is a 4-byte length, a 4-byte type, length bytes
  // of data and a 4-byte CRC, so 12 + length bytes in all.
  std::size_t at = 8;
  while (at + 12 <= image.size()) {
    const auto length = big_endian(&image[at]);
    // Checked before any read of the data or CRC, so a bad length stops the test instead of
    // reading past the image.
    ASSERT_LE(at + 12 + length, image.size());
    kinds.emplace_back(reinterpret_cast<const char*>(&image[at + 4]), 4);
    // The CRC covers the type and the data, which are 4 + length bytes from at + 4, and is stored
    // right after the data at at + 8 + length.
    EXPECT_EQ(crc32(&image[at + 4], 4 + length), big_endian(&image[at + 8 + length])) << kinds.back();
    if (kinds.back() == "IHDR") {
      ASSERT_EQ(length, 13U);
      // IHDR data begins at at + 8: width, then height as 4-byte values, then one byte each for
      // bit depth, colour type, compression, filter and interlace at +16 to +20.
      EXPECT_EQ(big_endian(&image[at + 8]), 36U);
      EXPECT_EQ(big_endian(&image[at + 12]), 36U);
      EXPECT_EQ(image[at + 16], 8) << "8 bits per channel";
      EXPECT_EQ(image[at + 17], 6) << "RGBA";
      EXPECT_EQ(image[at + 20], 0) << "not interlaced";
    }
    at += 12 + length;
  }
  // Landing exactly on the end means no bytes too short to be a chunk were left over.
  EXPECT_EQ(at, image.size());
  EXPECT_EQ(kinds, (std::vector<std::string>{"IHDR", "bKGD", "IDAT", "IEND"}));
}

TEST(Background, OnlyTheExactArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    bool background;
  };
  // Any element equal to exactly "--background" turns the flag on, wherever it sits, even in the
  // first slot. A change of case, an attached value, a single dash or a trailing space leaves it
  // off.
  for (const auto& c : std::vector<Case>{{{"/app/LanternQuill"}, false},
                                         {{"/app/LanternQuill", "--background"}, true},
                                         {{"/app/LanternQuill", "--background", "-x"}, true},
                                         {{"/app/LanternQuill", "a", "--background", "b"}, true},
                                         {{"--background"}, true},
                                         {{"/app/LanternQuill", "--Background"}, false},
                                         {{"/app/LanternQuill", "--background=1"}, false},
                                         {{"/app/LanternQuill", "-background"}, false},
                                         {{"/app/LanternQuill", "--background "}, false}}) {
    // Labels each case by its last argument, so a failure names the spelling under test.
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(background_flag(c.args), c.background);
  }
}

// Points LANTERNQUILL_HOME at a fresh folder for one test.
class Home : public ::testing::Test {
 protected:
  Home() {
    std::string pattern = "/tmp/lq-app-XXXXXX";
    // mkdtemp fills the Xs in place and returns a pointer into pattern, so the path is copied into
    // dir_ while pattern is still alive.
    dir_ = ::mkdtemp(pattern.data());
    // Any existing value is kept so the destructor can put it back; with none, the destructor
    // unsets the variable instead.
    if (const char* old = std::getenv("LANTERNQUILL_HOME")) {
      saved_ = old;
    }
    ::setenv("LANTERNQUILL_HOME", dir_.c_str(), 1);
  }
  ~Home() override {
    if (saved_) {
      ::setenv("LANTERNQUILL_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("LANTERNQUILL_HOME");
    }
    // Removes the folder and everything start_up wrote into it, such as the tray image.
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(Home, ASecondStartUpPrintsTheErrorAndHandsOverOnce) {
  {
    // A stale file at the icon's path; the size check below shows that start_up must overwrite it.
    std::ofstream old(dir_ / "trayTemplate.png");
    old << "an older picture";
  }
  // The result nests: the outer check is success, the inner one whether this copy should run, and
  // **first is its launch context.
  auto first = start_up({"LanternQuill", "--background"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  const auto& launch = **first;
  EXPECT_TRUE(launch.background);
  EXPECT_EQ(launch.tray_icon, dir_ / "trayTemplate.png");
  EXPECT_EQ(fs::file_size(launch.tray_icon), 715U) << "replaced by the program's image";

  std::atomic<int> reopened{0};
  // The listener must be serving before the second start-up, because that launch's hand-over asks
  // the running copy over the re-open socket. reopened is atomic because both the callback given
  // to serve_reopen and this test touch it.
  auto serving = serve_reopen(launch, [&reopened] { ++reopened; });
  ASSERT_TRUE(serving) << serving.error().message();

  int handed_over = 0;
  ::testing::internal::CaptureStderr();
  // Second launch, without --background, in the same folder. The callback receives the folder and
  // must send the re-open request itself.
  auto second = start_up({"LanternQuill"}, {}, [&handed_over](const fs::path& dir) {
    ++handed_over;
    EXPECT_TRUE(request_reopen(dir));
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "lanternquill: LanternQuill is already running\n");
  ASSERT_TRUE(second);
  // The launch succeeded but came back empty: this copy must not run.
  EXPECT_FALSE(*second);
  EXPECT_EQ(handed_over, 1);
  EXPECT_EQ(reopened, 1) << "the running copy was asked, and answered before the hand-over ended";
}

TEST(ReopenSocket, IsNamedForTheUserAndTheFolder) {
  // Names are equal for spellings of one folder and differ between folders.
  EXPECT_EQ(reopen_socket_name("/a/b"), reopen_socket_name("/a/./b"));
  EXPECT_NE(reopen_socket_name("/a/b"), reopen_socket_name("/a/c"));
  EXPECT_EQ(reopen_socket_name("/a/b").front(), '\0') << "abstract: no file to go stale";
  EXPECT_FALSE(request_reopen("/no/copy/runs/here")) << "nobody answers: nothing happens";
}

// A folder is one folder however it is written, as the lock on "lock" sees it.
TEST(ReopenSocket, EverySpellingOfOneFolderGivesOneName) {
  testing::TempDir tmp;
  const fs::path h6 = tmp.path() / "h6";
  fs::create_directory(h6);
  fs::create_directory_symlink(h6, tmp.path() / "link");
  // The relative spelling depends on the current directory; the assertion makes sure one was
  // actually produced.
  const fs::path relative = fs::relative(h6, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  const std::string name = reopen_socket_name(h6);
  // Trailing and doubled slashes, a symlink, a relative path, and a .. through a folder that does
  // not exist must all resolve to the canonical h6.
  for (const fs::path& spelling : {fs::path(h6.string() + "/"), fs::path(h6.string() + "//"), tmp.path() / "link",
                                   tmp.path() / "link/", relative, tmp.path() / "x" / ".." / "h6"}) {
    SCOPED_TRACE(spelling.string());
    EXPECT_EQ(canonical_folder(spelling), fs::canonical(h6));
    EXPECT_EQ(reopen_socket_name(spelling), name);
  }
  EXPECT_EQ(canonical_folder("/not/there/"), fs::path("/not/there")) << "as far as the folder exists";
}

// Listens on the re-open name of `dir` and behaves as told, on a thread of its own.
class Squatter {
 public:
  // silent listens but never accepts. trickling accepts one client, sends part of an answer
  // slowly, then holds the connection open.
  enum class Kind { silent, trickling };
  // .value() throws if the name cannot be bound, so a Squatter exists only while it holds the
  // name.
  Squatter(const fs::path& dir, Kind kind) : fd_(os::listen_unix(os::unix_address(reopen_socket_name(dir)).value()).value()) {
    thread_ = std::thread([this, kind] {
      if (kind == Kind::silent) {
        return;  // never accepts: the connect still succeeds, into the queue
      }
      // Waits up to 30 seconds for a client; a timeout or a poll error ends the thread without
      // accepting.
      pollfd waiting{fd_.get(), POLLIN, 0};
      if (::poll(&waiting, 1, 30000) != 1) {
        return;
      }
      os::Fd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // The answer a byte at a time, each well within any single read's limit, and never whole.
      for (const char byte : std::string_view("ok")) {
        // stop_ is checked between bytes, so the destructor's join is not held up by the remaining
        // sends.
        if (stop_ || ::send(client.get(), &byte, 1, MSG_NOSIGNAL) != 1) {
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      // Keeps the client connection open until the destructor asks, so the reader never sees the
      // end of the stream.
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // Joins in the body, before any member is destroyed, so fd_ stays open for as long as the thread
  // may use it.
  ~Squatter() {
    stop_ = true;
    thread_.join();
  }

 private:
  os::Fd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RequestReopen, ASquatterOnTheNameCannotHoldTheHandOver) {
  for (const auto kind : {Squatter::Kind::silent, Squatter::Kind::trickling}) {
    SCOPED_TRACE(kind == Squatter::Kind::silent ? "silent" : "trickling");
    testing::TempDir tmp;
    Squatter squatter(tmp.path(), kind);
    // Neither squatter ever completes an answer, so within the 500 ms it is given, request_reopen
    // must give up with ETIMEDOUT rather than wait on them.
    const auto asked = request_reopen(tmp.path(), std::chrono::milliseconds(500));
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().os_number(), ETIMEDOUT) << asked.error().message();
  }
}

TEST(RequestReopen, TalksOnlyToAListenerOfItsOwnUserOrRoot) {
  // Switching to another user needs root; otherwise the test is skipped.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to listen as another user";
  }
  testing::TempDir tmp;
  const auto address = os::unix_address(reopen_socket_name(tmp.path())).value();
  int ready[2];
  // The pipe tells the parent when the child is listening, so request_reopen does not race the
  // bind.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls here: the parent has other threads. Abstract names carry no
    // permissions, so another user can take ours and answer as the running copy would.
    ::close(ready[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Takes another user id before binding, so the listener belongs to a user other than the
    // test's. Any failure exits with 2, which the status check below turns into a failure.
    if (::setuid(65534) != 0 || ::bind(fd, address.raw(), address.size) != 0 || ::listen(fd, 4) != 0) {
      ::_exit(2);
    }
    (void)!::write(ready[1], "r", 1);
    // Blocks until a client connects, so the child exits, and waitpid returns, only after
    // request_reopen has connected.
    const int client = ::accept(fd, nullptr, nullptr);
    (void)!::send(client, "ok\n", 3, MSG_NOSIGNAL);
    ::close(client);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user listens";
  ::close(ready[0]);
  // The child's reply is well formed, so the refusal has to come from who is listening, not from
  // what is said.
  const auto asked = request_reopen(tmp.path(), std::chrono::seconds(30));
  ASSERT_FALSE(asked) << "an answer from another user counts for nothing";
  EXPECT_EQ(asked.error().message(), "another user's process holds the re-open socket");
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit status 0 shows the child bound the name, listened and accepted the connection.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ServeReopen, ARunningCopyWhoseNameIsTakenIsToldSo) {
  testing::TempDir tmp;
  auto launched = std::make_shared<runtime::Runtime>(2);
  // The silent squatter holds the name for tmp, so serve_reopen cannot take it.
  Squatter squatter(tmp.path(), Squatter::Kind::silent);
  // The engine is never touched by the re-open service.
  const LaunchContext launch{launched, Engine(nullptr), tmp.path(), tmp.path() / "trayTemplate.png", false};
  const auto serving = serve_reopen(launch, [] {});
  ASSERT_FALSE(serving);
  EXPECT_EQ(serving.error().os_number(), EADDRINUSE) << "main reports it and runs on without re-open requests";
}

}  // namespace
}  // namespace lanternquill::app
