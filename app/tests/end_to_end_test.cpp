// The application and the companion as built, driven as a user would: headless application on a
// temporary data folder, companion commands over the control socket, a second copy, a restart.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace lanternquill {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string show_note = "lanternquill: asked to show the main window; this build has none";

// One child process with its standard output and error on pipes.
class Child {
 public:
  Child(const std::string& binary, const std::vector<std::string>& args, const fs::path& home) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> words{binary};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables{"LANTERNQUILL_HOME=" + home.string()};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (!std::string_view(*variable).starts_with("LANTERNQUILL_HOME=")) {
        variables.emplace_back(*variable);
      }
    }
    std::vector<char*> envp;
    for (auto& variable : variables) {
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) {
      throw std::runtime_error("cannot start " + binary);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// The next line of standard error, waiting at most `limit`; nothing at its end.
  std::optional<std::string> error_line(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = err_buffer_.find('\n'); end != std::string::npos) {
        std::string line = err_buffer_.substr(0, end);
        err_buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd wanted{err_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char buffer[4096];
      const auto count = ::read(err_, buffer, sizeof buffer);
      if (count <= 0) {
        return std::nullopt;
      }
      err_buffer_.append(buffer, static_cast<std::size_t>(count));
    }
  }

  /// Waits for the end; the exit status, with everything it wrote.
  int wait(std::string* out = nullptr, std::string* err = nullptr) {
    std::string out_text = drain(out_);
    std::string err_text = err_buffer_ + drain(err_);
    err_buffer_.clear();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out != nullptr) {
      *out = std::move(out_text);
    }
    if (err != nullptr) {
      *err = std::move(err_text);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void terminate() { ::kill(pid_, SIGTERM); }

 private:
  static std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string err_buffer_;
};

struct Answer {
  int status;
  std::string out;
  std::string err;
};

class TwoBinaries : public ::testing::Test {
 protected:
  TwoBinaries() {
    std::string pattern = "/tmp/lq-e2e-XXXXXX";
    home_ = ::mkdtemp(pattern.data());
  }
  ~TwoBinaries() override { fs::remove_all(home_); }

  /// Starts the application and waits until it is ready.
  std::unique_ptr<Child> launch(const std::vector<std::string>& args = {}) {
    auto app = std::make_unique<Child>(LQ_APP_BINARY, args, home_);
    EXPECT_EQ(app->error_line(), "lanternquill: running headless on " + home_.string());
    return app;
  }

  Answer companion(const std::vector<std::string>& args) {
    Child cli(LQ_CLI_BINARY, args, home_);
    Answer answer{};
    answer.status = cli.wait(&answer.out, &answer.err);
    return answer;
  }

  json status() {
    const auto answer = companion({"status", "--json"});
    EXPECT_EQ(answer.status, 0) << answer.err;
    return json::parse(answer.out, nullptr, false)["status"];
  }

  fs::path home_;
};

TEST_F(TwoBinaries, TheCompanionIsAnsweredASecondCopyHandsOverAndDecisionsSurviveARestart) {
  {
    std::ofstream log(home_ / "events.jsonl");
    log << R"({"phoneSeen":{"udid":"A","name":"Anna"}})" << "\n" << R"({"phoneSeen":{"udid":"B","name":"Ben"}})" << "\n";
  }
  auto app = launch();
  EXPECT_EQ(app->error_line(), show_note) << "started without --background";
  EXPECT_EQ(fs::file_size(home_ / "trayTemplate.png"), 715U);

  auto phones = status()["phones"];
  ASSERT_EQ(phones.size(), 2U);
  EXPECT_EQ(phones[0]["port"], 7701);
  EXPECT_EQ(phones[1]["port"], 7702);
  EXPECT_EQ(phones[1]["status"], "unplugged");

  const auto table = companion({"status"});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("Anna"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("http://127.0.0.1:7702"), std::string::npos) << table.out;

  const auto on = companion({"tunnel", "on"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_TRUE(on.out.starts_with("Remote access: on")) << on.out;

  const auto events = companion({"events"});
  EXPECT_EQ(events.status, 0);
  EXPECT_TRUE(events.out.ends_with(" {\"tunnelSet\":{\"on\":true}}\n")) << events.out;
  // Other tests may hold the phones' ports meanwhile; the failed binds are events of their own.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = events.out.find('\n', at)) != std::string::npos; ++at) {
    ++lines;
  }
  std::size_t bind_reports = 0;
  for (std::size_t at = 0; (at = events.out.find("{\"listenerFailed\"", at)) != std::string::npos; ++at) {
    ++bind_reports;
  }
  EXPECT_EQ(lines - bind_reports, 1U) << events.out;

  EXPECT_EQ(companion({"forget", "A"}).status, 0);
  const auto again = companion({"forget", "A"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "lanternquill: no phone A\n");

  const auto fix = companion({"routing", "--fix"});
  EXPECT_EQ(fix.status, 1) << "this build has no routing to repair";
  EXPECT_TRUE(fix.err.starts_with("lanternquill: ")) << fix.err;

  // A second copy on the same data folder.
  Child second(LQ_APP_BINARY, {}, home_);
  std::string second_err;
  EXPECT_EQ(second.wait(nullptr, &second_err), 0);
  EXPECT_EQ(second_err, "lanternquill: LanternQuill is already running\n");
  EXPECT_EQ(app->error_line(), show_note) << "the running copy was asked to show its window";

  app->terminate();
  std::string rest;
  app->wait(nullptr, &rest);
  EXPECT_EQ(rest, "") << "handed over once, nothing else said";

  const auto nobody = companion({"status"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_TRUE(nobody.err.starts_with("lanternquill: ")) << nobody.err;

  // The decisions come back: the same phone on the same port, remote access still on.
  auto restarted = launch({"--background"});
  const auto after = status();
  ASSERT_EQ(after["phones"].size(), 1U);
  EXPECT_EQ(after["phones"][0]["udid"], "B");
  EXPECT_EQ(after["phones"][0]["port"], 7702);
  EXPECT_EQ(after["tunnelOn"], true);
  restarted->terminate();
  std::string quiet;
  restarted->wait(nullptr, &quiet);
  EXPECT_EQ(quiet, "") << "--background: no window asked for";
}

}  // namespace
}  // namespace lanternquill
