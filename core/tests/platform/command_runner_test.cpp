/*
 * Tests ProcessRunner by starting small shell scripts written into temporary folders. The tests
 * check that arguments reach the child unchanged, that standard output and standard error stay
 * apart and are read together under a size cap, and how exit codes, signals and start failures are
 * reported. Script writes the file and makes it executable. run() starts it with a default runner,
 * reports a start failure as a test failure and then hands back empty output so the calling test
 * can still make its own checks.
 */
#include "platform/standin/command_runner.hpp"

#include "platform/result_text.hpp"
#include "support/temp_dir.hpp"
#include "platform/routing_fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lanternquill::platform::standin {
namespace {

// A shell script in a temporary folder; the runner starts it by its path like any program.
class Script {
 public:
  // The "#!/bin/sh" line lets the runner start the file directly. Mode 0755 makes it executable;
  // without it, starting fails with "Permission denied" as the last test shows.
  explicit Script(const std::string& body) {
    testing::write_bytes(path(), "#!/bin/sh\n" + body);
    ::chmod(path().c_str(), 0755);
  }
  [[nodiscard]] std::filesystem::path path() const { return dir_.path() / "script"; }

 private:
  testing::TempDir dir_;
};

CommandOutput run(const Script& script, const std::vector<std::string>& arguments = {}) {
  ProcessRunner runner;
  auto output = runner.run(script.path(), arguments);
  EXPECT_TRUE(output) << testing::error_text(output);
  // An empty CommandOutput after a failed start lets the test's own EXPECTs run and fail visibly
  // instead of crashing on a missing value.
  return output ? *output : CommandOutput{};
}

TEST(ProcessRunner, PassesEveryArgumentVerbatim) {
  // Prints each argument in brackets on its own line, so an empty argument shows as "[]" and an
  // embedded newline stays inside its brackets.
  const Script script("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  const std::vector<std::string> arguments = {
      "two words", "a;b", "$(touch pwned)", "-ordernetworkservices", "--", "",
      "`id`",      "*",   "line\nbreak"};
  const CommandOutput output = run(script, arguments);
  EXPECT_EQ(output.out,
            "[two words]\n[a;b]\n[$(touch pwned)]\n[-ordernetworkservices]\n[--]\n[]\n[`id`]\n[*]\n"
            "[line\nbreak]\n");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(output.status, (ExitStatus{ExitStatus::Kind::exited, 0}));
  // Had any shell expanded "$(touch pwned)", a file of that name would now exist in the working
  // directory.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(ProcessRunner, KeepsTheStreamsApartAndReportsTheExitCode) {
  const Script script("echo err >&2; echo out; exit 4\n");
  const CommandOutput output = run(script);
  EXPECT_EQ(output.out, "out\n");
  EXPECT_EQ(output.err, "err\n");
  EXPECT_EQ(output.status.describe(), "exit 4");
  EXPECT_FALSE(output.status.success());
}

TEST(ProcessRunner, ReadsBothStreamsTogetherAndCapsThem) {
  // 200000 bytes on each stream, written alternately: a reader of one stream only would deadlock.
  const Script script(
      "i=0; while [ $i -lt 20 ]; do head -c 10000 /dev/zero | tr '\\0' o; head -c 10000 /dev/zero "
      "| tr '\\0' e >&2; "
      "i=$((i+1)); done\n"
      "head -c 3000000 /dev/zero\n");
  const CommandOutput output = run(script);
  EXPECT_EQ(output.err, std::string(200000, 'e'));
  // Standard output stops at exactly output_limit bytes. The first 200000 of them come from the
  // alternating part, and the 3000000 zero bytes written after it push the stream past the cap.
  ASSERT_EQ(output.out.size(), ProcessRunner::output_limit);
  EXPECT_EQ(output.out.substr(0, 200000), std::string(200000, 'o'));
  EXPECT_TRUE(output.status.success()) << "the rest is read and dropped, the child ends normally";
}

TEST(ProcessRunner, ReportsTheSignalThatEndedTheChild) {
  // $$ is the shell's own process id, so the script kills itself with SIGKILL after "partial" has
  // already been written.
  const Script script("echo partial; kill -9 $$\n");
  const CommandOutput output = run(script);
  EXPECT_EQ(output.out, "partial\n");
  EXPECT_EQ(output.status, (ExitStatus{ExitStatus::Kind::signalled, 9}));
  EXPECT_FALSE(output.status.success());
  EXPECT_EQ(output.status.describe(), "signal 9 (Killed)");
}

TEST(ProcessRunner, GivesTheChildOnlyTheStandardDescriptorsAndNoInput) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  // F_DUPFD returns the lowest free descriptor at or above 100, which gives the leaked descriptor
  // a known number to look for under /proc in the child.
  const int high = ::fcntl(leaked, F_DUPFD, 100);
  ASSERT_GE(high, 100);
  // cat can only finish if standard input is empty or closed. SIGPIPE_TEST must expand to nothing,
  // while LQ_EXTRA carries the value handed to the runner's constructor.
  const Script script("if [ -e /proc/$$/fd/" + std::to_string(high) +
                      " ]; then echo leaked; fi; cat; echo \"[$SIGPIPE_TEST][$LQ_EXTRA]\"\n");
  ProcessRunner runner(
      std::vector<std::pair<std::string, std::string>>{{"LQ_EXTRA", "set for the child"}});
  auto output = runner.run(script.path(), {});
  ::close(high);
  ::close(leaked);
  ASSERT_TRUE(output) << testing::error_text(output);
  EXPECT_EQ(output->out, "[][set for the child]\n")
      << "no leaked descriptor, empty input, the extra variable";
  EXPECT_TRUE(output->status.success());
}

TEST(ProcessRunner, FailsToStartWithTheSystemsReason) {
  ProcessRunner runner;
  const testing::TempDir dir;
  EXPECT_EQ(testing::error_text(runner.run(dir.path() / "missing", {})),
            "No such file or directory (os error 2)");
  // The runner takes only absolute paths and does not search PATH, so a bare name fails before
  // anything is started.
  EXPECT_EQ(testing::error_text(runner.run("sh", {"-c", "true"})), "not an absolute path: sh")
      << "no search of PATH";
  // This file has no execute permission, so starting it fails with EACCES (os error 13).
  testing::write_bytes(dir.path() / "plain", "#!/bin/sh\n");
  EXPECT_EQ(testing::error_text(runner.run(dir.path() / "plain", {})),
            "Permission denied (os error 13)");
}

}  // namespace
}  // namespace lanternquill::platform::standin
