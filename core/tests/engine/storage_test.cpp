/*
 * Exercises the engine's data folder from end to end. Opening creates the folder, lock, secret and
 * event log with private modes, refuses a second open while the first lives, and replaces a secret
 * of the wrong size or kind. The secret and log helpers are also driven directly, with injected
 * random sources and write calls, so a full device or a failing random source can be staged. Each
 * test works in its own TempDir, so nothing carries over between tests. The ISO 8601 formatter and
 * set_mode are checked on their own at the end.
 */
#include "engine/detail/storage.hpp"
#include "engine/engine.hpp"
#include "engine/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <cstdlib>
#include <regex>

namespace lanternquill::engine {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// Returns the inode number, so a test can tell a secret replaced by a new file from one left in
// place. The stat result is not checked; callers only ask about paths they have just created.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

// A nested path that does not exist yet shows that open creates every parent. The checks fix the
// layout: a 0700 folder, a lock file, a 32-byte 0600 secret with no temporary left beside it, and
// an empty 0600 event log.
TEST(Open, AFreshFolderGetsItsFilesWithTheirModes) {
  TempDir tmp;
  const auto dir = tmp.path() / "nested" / "LanternQuill";
  auto engine = Engine::open(dir);
  ASSERT_TRUE(engine) << engine.error().message();

  EXPECT_EQ(testing::mode_of(dir), 0700U);
  EXPECT_EQ(engine->directory(), dir);
  EXPECT_TRUE(fs::exists(dir / "lock"));
  EXPECT_EQ(fs::file_size(dir / "secret"), 32U);
  EXPECT_EQ(testing::mode_of(dir / "secret"), 0600U);
  EXPECT_FALSE(fs::exists(dir / "secret.tmp"));
  EXPECT_EQ(fs::file_size(dir / "events.jsonl"), 0U);
  EXPECT_EQ(testing::mode_of(dir / "events.jsonl"), 0600U);

  const State opening = engine->state();
  EXPECT_TRUE(opening.events.empty());
  const auto stored = read_text(dir / "secret");
  // The secret held in memory must match the file byte for byte. Each char from the file is cast
  // before it is compared with the state's uint8_t, since char may be signed.
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), opening.secret.begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
  runtime::Runtime rt(1);
  // A one-thread runtime is enough to drive the Events request to completion; a fresh log yields
  // an empty recent list.
  const auto recent = testing::run_async(rt, engine->handle_request(ControlRequest{ControlRequest::Events{}}));
  EXPECT_EQ(recent.events, std::vector<std::string>{});
}

// The refused open must not touch the secret: the same bytes and the same inode show it was
// neither rewritten nor replaced by a file with equal content.
TEST(Open, ASecondOpenWhileTheFirstLivesIsRefusedAndChangesNothing) {
  TempDir tmp;
  auto first = Engine::open(tmp.path());
  ASSERT_TRUE(first);
  const auto secret = read_text(tmp.path() / "secret");
  const auto secret_inode = inode_of(tmp.path() / "secret");

  auto second = Engine::open(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "LanternQuill is already running");
  EXPECT_EQ(read_text(tmp.path() / "secret"), secret);
  EXPECT_EQ(inode_of(tmp.path() / "secret"), secret_inode);

  // The lock goes with the last handle.
  first = Error::text("dropped");
  EXPECT_TRUE(Engine::open(tmp.path()));
}

TEST(Open, ASecretOfAnyOtherSizeIsReplacedAndOneOf32BytesIsKept) {
  struct Case {
    const char* name;
    std::optional<std::size_t> size;
    bool kept;
  };
  // Sizes 31 and 33 sit on either side of the kept length. Only exactly 32 bytes survive; every
  // other case, an absent file included, ends with a fresh 32-byte secret.
  for (const auto& c : {Case{"missing", std::nullopt, false}, Case{"31 bytes", 31, false}, Case{"32 bytes", 32, true},
                        Case{"33 bytes", 33, false}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string old(c.size.value_or(0), 'k');
    if (c.size) {
      write_text(tmp.path() / "secret", old);
    }
    const auto inode = c.size ? inode_of(tmp.path() / "secret") : 0;
    auto engine = Engine::open(tmp.path());
    ASSERT_TRUE(engine);
    const auto now = read_text(tmp.path() / "secret");
    ASSERT_EQ(now.size(), 32U);
    EXPECT_EQ(now == old, c.kept);
    // A different inode shows that the secret was replaced by a new file rather than written over
    // in place.
    EXPECT_EQ(inode_of(tmp.path() / "secret") == inode, c.kept) << "a kept secret is not rewritten";
    // The first byte ties the in-memory secret to what is on disk after open, whichever case ran.
    EXPECT_EQ(engine->state().secret[0], static_cast<std::uint8_t>(now[0]));
    EXPECT_FALSE(fs::exists(tmp.path() / "secret.tmp"));
  }
}

// A stale temporary with mode 0666 must not pass its wide mode on: the finished secret is 0600 and
// the temporary is gone.
TEST(Secret, ALeftoverWideTemporaryFileNeverLendsItsMode) {
  TempDir tmp;
  write_text(tmp.path() / "secret.tmp", "left from a crash");
  fs::permissions(tmp.path() / "secret.tmp", fs::perms(0666));
  // The injected source fills every byte with 7. Byte 31, the last of the 32, therefore shows the
  // secret came from this source and not from the leftover text.
  auto secret = load_or_make_secret(tmp.path(), [](std::uint8_t* data, std::size_t size) -> Result<void> {
    std::fill(data, data + size, std::uint8_t{7});
    return {};
  });
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)[31], 7);
  EXPECT_EQ(testing::mode_of(tmp.path() / "secret"), 0600U);
  EXPECT_FALSE(fs::exists(tmp.path() / "secret.tmp"));
}

// Read whole, a FIFO without a writer would hang the start and /dev/zero exhaust the memory:
// only a regular file is read, and at most one byte more than a secret.
TEST(Secret, ASecretThatIsNoRegularFileIsReplacedWithoutBeingRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // The cases are a FIFO that would block an open or a read, a symlink to an endless device, and a
  // regular file of 1 MiB, far beyond the one-byte-over read limit.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
      {"a file far too long", [](const fs::path& at) { testing::write_text(at, std::string(1 << 20, 'x')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.make(tmp.path() / "secret");
    auto engine = Engine::open(tmp.path());
    ASSERT_TRUE(engine) << engine.error().message();
    // symlink_status does not follow links, so this proves that the link itself was replaced by a
    // regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp.path() / "secret")));
    EXPECT_EQ(read_text(tmp.path() / "secret").size(), 32U);
    EXPECT_TRUE(fs::exists("/dev/zero")) << "what a link pointed at is left alone";
  }
}

TEST(Secret, AFailingRandomSourceFailsAndWritesNothing) {
  TempDir tmp;
  // A source that fails with EIO must pass that error through unchanged and leave neither the
  // secret nor its temporary behind.
  auto secret = load_or_make_secret(tmp.path(), [](std::uint8_t*, std::size_t) -> Result<void> {
    return Error::os(EIO);
  });
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(), Error::os(EIO).message());
  EXPECT_FALSE(fs::exists(tmp.path() / "secret"));
  EXPECT_FALSE(fs::exists(tmp.path() / "secret.tmp"));
}

TEST(Open, AFolderThatCannotBeMadeFailsWithTheSystemsText) {
  TempDir tmp;
  write_text(tmp.path() / "file", "x");
  // A regular file in the path makes the folder impossible to create. The error text must carry
  // the "os error" suffix that system errors get.
  auto engine = Engine::open(tmp.path() / "file" / "below");
  ASSERT_FALSE(engine);
  EXPECT_NE(engine.error().message().find("os error"), std::string::npos) << engine.error().message();
}

TEST(Open, AnEmptyHomeMeansTheCurrentFolder) {
  TempDir tmp;
  const auto before = fs::current_path();
  // The working directory is switched to the temporary folder and restored before any assertion,
  // so a failing check cannot leave it changed for later tests.
  fs::current_path(tmp.path());
  auto engine = Engine::open("");
  fs::current_path(before);
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_TRUE(fs::exists(tmp.path() / "lock"));
  EXPECT_TRUE(fs::exists(tmp.path() / "events.jsonl"));
}

TEST(Log, IsRepairedAfterItIsReadAndReadBackLineByLine) {
  const std::string tunnel_on = R"({"tunnelSet":{"on":true}})";
  const std::string phone = R"({"phoneSeen":{"udid":"A","name":"N"}})";
  struct Case {
    const char* name;
    std::string content;
    std::vector<Event> events;
    std::string after;
  };
  // Each case gives the log before open, the events read from it, and the file's bytes after open.
  // A last line without its LF gets one appended, and a cut last line is skipped but still
  // terminated. Empty, garbled, CR LF and non-UTF-8 lines are skipped and left exactly as they
  // were.
  const std::vector<Case> cases = {
      {"empty stays untouched", "", {}, ""},
      {"complete file", tunnel_on + "\n", {testing::tunnel_set(true)}, tunnel_on + "\n"},
      {"last event lacks its LF", phone + "\n" + tunnel_on, {testing::seen("A", "N"), testing::tunnel_set(true)},
       phone + "\n" + tunnel_on + "\n"},
      {"a cut last line is skipped", tunnel_on + "\n{\"phoneSe", {testing::tunnel_set(true)},
       tunnel_on + "\n{\"phoneSe\n"},
      {"empty, garbled and CR LF lines", "\n{not json}\n" + tunnel_on + "\r\n",
       {testing::tunnel_set(true)}, "\n{not json}\n" + tunnel_on + "\r\n"},
      {"bytes that are not UTF-8", "{\"phoneSeen\":{\"udid\":\"\xff\",\"name\":\"N\"}}\n" + phone + "\n",
       {testing::seen("A", "N")}, "{\"phoneSeen\":{\"udid\":\"\xff\",\"name\":\"N\"}}\n" + phone + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto log = tmp.path() / "events.jsonl";
    write_text(log, c.content);
    auto engine = Engine::open(tmp.path());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->state().events, c.events);
    EXPECT_EQ(read_text(log), c.after);
  }
  // A log that cannot be opened reads as no events rather than failing.
  EXPECT_TRUE(read_log("/nonexistent/events.jsonl").empty());
}

TEST(Log, AnAppendThatFailsPartWayIsFollowedByACleanLine) {
  TempDir tmp;
  const auto path = tmp.path() / "events.jsonl";
  auto fd = open_log_for_append(path);
  ASSERT_TRUE(fd);
  // The first write lands 7 bytes and then the device is full; the next one fails at once.
  int calls = 0;
  // The fake lands 7 bytes of the first event, then fails twice with ENOSPC, then writes normally.
  // So the first append fails partway, the second fails at once, and the third is the first to
  // reach a working device.
  LogFile log(std::move(*fd), [&calls](int descriptor, const void* data, std::size_t size) -> ssize_t {
    ++calls;
    if (calls == 1) {
      return ::write(descriptor, data, std::min<std::size_t>(size, 7));
    }
    if (calls <= 3) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(descriptor, data, size);
  });
  auto failed = log.append(testing::seen("A", "N"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), Error::os(ENOSPC).message());
  EXPECT_FALSE(log.append(testing::tunnel_set(false)));  // nothing written: still mid-line
  // This append first ends the cut line with an LF, so read_log later skips the fragment and
  // returns only the two whole events.
  ASSERT_TRUE(log.append(testing::tunnel_set(true)));
  ASSERT_TRUE(log.append(testing::forgotten("A")));

  // Seven bytes of the first event, the LF that closes them, then the two whole events.
  EXPECT_EQ(read_text(path), "{\"phone\n{\"tunnelSet\":{\"on\":true}}\n{\"phoneForgotten\":{\"udid\":\"A\"}}\n");
  EXPECT_EQ(read_log(path), (std::vector<Event>{testing::tunnel_set(true), testing::forgotten("A")}));
}

TEST(Log, AWriteThatWritesNothingIsAFailure) {
  TempDir tmp;
  auto fd = open_log_for_append(tmp.path() / "events.jsonl");
  ASSERT_TRUE(fd);
  // A write that returns 0 without an error counts as a failure, and append reports it instead of
  // succeeding.
  LogFile log(std::move(*fd), [](int, const void*, std::size_t) -> ssize_t { return 0; });
  EXPECT_FALSE(log.append(testing::tunnel_set(true)));
}

TEST(Time, Iso8601OfTheListedInstants) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // The cases include a negative count that clamps to the epoch and the leap days of 2000 and
  // 2024. They also cover 2100, which is not a leap year, and a five-digit year printed in full.
  // For example, 951782400 is 946684800, the start of 2000, plus 59 days of 86400 seconds, which
  // lands on February 29.
  for (const auto& c : {Case{-5, "1970-01-01T00:00:00Z"}, Case{0, "1970-01-01T00:00:00Z"},
                        Case{946684799, "1999-12-31T23:59:59Z"}, Case{951782400, "2000-02-29T00:00:00Z"},
                        Case{951868800, "2000-03-01T00:00:00Z"}, Case{1709251199, "2024-02-29T23:59:59Z"},
                        Case{1709251200, "2024-03-01T00:00:00Z"}, Case{1797272447, "2026-12-14T18:20:47Z"},
                        Case{4107542400, "2100-03-01T00:00:00Z"}, Case{253402300800, "10000-01-01T00:00:00Z"}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_iso8601(c.seconds), c.text);
  }
  // The live clock can only be checked for shape, since its value changes.
  EXPECT_TRUE(std::regex_match(now_iso8601(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(SetMode, IgnoresEveryFailure) {
  TempDir tmp;
  write_text(tmp.path() / "f", "x");
  set_mode(tmp.path() / "f", 0640);
  EXPECT_EQ(testing::mode_of(tmp.path() / "f"), 0640U);
  // set_mode returns nothing. A path that does not exist and one with an embedded NUL, which no
  // system call can take, must both pass without throwing.
  set_mode(tmp.path() / "missing", 0600);
  set_mode(fs::path(std::string("f\0g", 3)), 0600);
}

}  // namespace
}  // namespace lanternquill::engine
