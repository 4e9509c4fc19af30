// The application and the companion as built, driven as a user would: without a display on a
// temporary data folder, companion commands over the control socket, a second copy, a restart;
// on a display of its own (Xvfb) the main window opens, is not duplicated and comes on request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lanternquill {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string show_note = "lanternquill: cannot open the window: there is no display";

/// Variables set for a child (a value) or taken away (none).
using Environment = std::map<std::string, std::optional<std::string>>;

/// No display: the variables through which the toolkit would find one are taken away.
const Environment no_display{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}};

// One child process with its standard output and error on pipes.
class Child {
 public:
  Child(const std::string& binary, const std::vector<std::string>& args, const fs::path& home,
        Environment environment = no_display) {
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
    environment["LANTERNQUILL_HOME"] = home.string();
    // Remote access goes to a relay on a closed loopback port, never out to the internet.
    environment.try_emplace("LANTERNQUILL_RELAY", "127.0.0.1:1");
    std::vector<std::string> variables;
    for (const auto& [name, value] : environment) {
      if (value) {
        variables.push_back(name + "=" + *value);
      }
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string_view entry(*variable);
      if (!environment.contains(std::string(entry.substr(0, entry.find('='))))) {
        variables.emplace_back(entry);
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

  /// Starts the application without a display and waits until it is ready.
  std::unique_ptr<Child> launch(const std::vector<std::string>& args = {}) {
    auto app = std::make_unique<Child>(LQ_APP_BINARY, args, home_);
    EXPECT_EQ(app->error_line(), "lanternquill: no display: running without the window and the tray on " + home_.string());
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
  // The decision, then only the tunnel's own reports (it tries the relay that is not there): the
  // ports are bound at once (no other test holds them) and a successful bind changes nothing.
  std::vector<std::string> lines;
  for (std::size_t start = 0, end = 0; (end = events.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(events.out.substr(start, end - start));
  }
  ASSERT_FALSE(lines.empty()) << events.out;
  EXPECT_TRUE(lines[0].ends_with(" {\"tunnelSet\":{\"on\":true}}")) << events.out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(" {\"tunnelChanged\":"), std::string::npos) << events.out;
  }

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

// An X server of the test's own, on a display number it picks itself; nothing when Xvfb or
// xwininfo is missing.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    if (!fs::exists(xvfb) || !fs::exists(xwininfo)) {
      return;
    }
    server_ = std::make_unique<Child>(xvfb, std::vector<std::string>{"-displayfd", "2", "-nolisten", "tcp", "-screen", "0",
                                                                     "1280x800x24"},
                                      fs::temp_directory_path());
    while (const auto line = server_->error_line()) {
      if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
        name = ":" + *line;
        break;
      }
    }
  }
  ~VirtualDisplay() {
    if (server_) {
      server_->terminate();  // so that it removes its lock and socket
      server_->wait();
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  /// The geometry ("480x520+400+140") of each main window on the display.
  [[nodiscard]] std::vector<std::string> main_windows() const {
    const std::string command = std::string(xwininfo) + " -display " + *name + " -root -tree 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> listing(::popen(command.c_str(), "r"), ::pclose);
    std::string text;
    char buffer[4096];
    while (listing && std::fgets(buffer, sizeof buffer, listing.get()) != nullptr) {
      text += buffer;
    }
    // The window titled "LanternQuill" of the application's window class; Qt's helper windows
    // carry no class.
    static const std::regex window(R"re("LanternQuill": \("[^"]*" "LanternQuill"\)\s+(\d+x\d+[+-]\d+[+-]\d+))re");
    std::vector<std::string> found;
    for (std::sregex_iterator match(text.begin(), text.end(), window), end; match != end; ++match) {
      found.push_back((*match)[1]);
    }
    return found;
  }

  std::optional<std::string> name;

 private:
  static constexpr const char* xvfb = "/usr/bin/Xvfb";
  static constexpr const char* xwininfo = "/usr/bin/xwininfo";
  std::unique_ptr<Child> server_;
};

// Waits for `done`; the bound only keeps a broken start from hanging the test, so it is generous
// enough for a start of the sanitized build on a loaded machine.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST_F(TwoBinaries, OnADisplayTheWindowOpensCentredOnceAndComesOnRequest) {
  const VirtualDisplay display;
  if (!display.name) {
    GTEST_SKIP() << "needs Xvfb and xwininfo";
  }
  const auto runtime_dir = home_ / "runtime";
  fs::create_directory(runtime_dir);
  fs::permissions(runtime_dir, fs::perms::owner_all);
  const Environment on_display{{"DISPLAY", display.name},
                               {"WAYLAND_DISPLAY", std::nullopt},
                               {"QT_QPA_PLATFORM", std::nullopt},
                               {"QT_QUICK_BACKEND", "software"},
                               {"XDG_RUNTIME_DIR", runtime_dir.string()}};
  // 480 by 520, centred on the 1280 by 800 screen (no window manager moves it).
  const std::vector<std::string> one_window{"480x520+400+140"};

  auto app = std::make_unique<Child>(LQ_APP_BINARY, std::vector<std::string>{}, home_, on_display);
  // The second copy must find this one running, or it would become the running copy itself.
  if (!eventually([&] { return display.main_windows() == one_window; })) {
    std::string windows;
    for (const auto& window : display.main_windows()) {
      windows += " " + window;
    }
    app->terminate();
    std::string said;
    const int status = app->wait(nullptr, &said);
    FAIL() << "the main window did not open; windows:" << windows << "; status " << status << "; it said: " << said;
  }

  Child second(LQ_APP_BINARY, {}, home_, on_display);
  std::string second_err;
  EXPECT_EQ(second.wait(nullptr, &second_err), 0);
  EXPECT_EQ(second_err, "lanternquill: LanternQuill is already running\n");
  EXPECT_EQ(display.main_windows(), one_window) << "brought forward, not opened twice";
  app->terminate();
  std::string said;
  app->wait(nullptr, &said);
  EXPECT_EQ(said.find("cannot open the window"), std::string::npos) << said;

  // With --background the engine serves at once and the window waits for a request.
  app = std::make_unique<Child>(LQ_APP_BINARY, std::vector<std::string>{"--background"}, home_, on_display);
  ASSERT_TRUE(eventually([&] { return companion({"status"}).status == 0; }));
  EXPECT_TRUE(display.main_windows().empty());
  Child third(LQ_APP_BINARY, {}, home_, on_display);
  EXPECT_EQ(third.wait(), 0);
  EXPECT_TRUE(eventually([&] { return display.main_windows() == one_window; })) << "opened by the hand-over";
}

TEST_F(TwoBinaries, AnUnusableRelaySettingEndsTheStartWithItsText) {
  Environment environment = no_display;
  environment["LANTERNQUILL_RELAY"] = "relay.example:0";
  Child app(LQ_APP_BINARY, {}, home_, environment);
  std::string err;
  EXPECT_EQ(app.wait(nullptr, &err), 1);
  EXPECT_EQ(err, "lanternquill: LANTERNQUILL_RELAY must be host or host:port, not \"relay.example:0\"\n");
  EXPECT_FALSE(fs::exists(home_ / "lock")) << "the engine was not opened";
}

}  // namespace
}  // namespace lanternquill
