// The command installation on temporary folders only: the real /usr/local/bin is never touched
// (the tests run as root in CI). The administrator route runs through a fake runner that acts
// as the administrator would, running the command it was handed through /bin/sh.
#include "main/install.hpp"
#include "support/temp_dir.hpp"

#include "platform/standin/command_runner.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

namespace lanternquill::app {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders and a small shell file, so the path exists. companion_path and
// install_command refuse a companion that does not exist.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
}

// The success text install_command returns, held as a string for comparison with the results
// below.
const std::string installed(installed_text);

class Install : public ::testing::Test {
 protected:
  Install() {
    // The companion sits where a bundle keeps its helpers, and the link goes under the temporary
    // root's bin folder.
    companion_ = root_ / "LanternQuill.app" / "Contents" / "Helpers" / "lanternquill";
    touch(companion_);
    setup_.link = root_ / "bin" / "lanternquill";
    // Records each program and its arguments, then defers to privileged_. A test can swap
    // privileged_ per case, and programs_ shows whether the administrator route was taken at all.
    setup_.run = [this](const fs::path& program, const std::vector<std::string>& arguments) -> Result<ProgramEnd> {
      programs_.push_back(program);
      arguments_.push_back(arguments);
      return privileged_(program, arguments);
    };
  }

  // Lets the administrator route fail the direct link: a regular file where the link's folder
  // should be (root may write anywhere, so permissions cannot stand in the way).
  void block_the_direct_link() { std::ofstream(root_ / "bin") << "not a folder"; }

  testing::TempDir temp_;
  // Canonical from the start, so paths compared against symbolic link targets and against error
  // text are already resolved.
  fs::path root_ = fs::canonical(temp_.path());
  fs::path companion_;
  InstallSetup setup_;
  // The default refuses with a fixed error, so any unexpected use of the administrator route makes
  // the install fail visibly.
  std::function<Result<ProgramEnd>(const fs::path&, const std::vector<std::string>&)> privileged_ =
      [](const fs::path&, const std::vector<std::string>&) -> Result<ProgramEnd> {
    return Error::text("the administrator route was not expected");
  };
  std::vector<fs::path> programs_;
  std::vector<std::vector<std::string>> arguments_;
};

// The shell command inside an osascript statement, as AppleScript reads its string literal.
std::string shell_command_of(const std::vector<std::string>& arguments) {
  // Expects exactly "-e" and one script wrapped in head and tail, strips both, then undoes
  // AppleScript escaping. A backslash followed by a backslash or quote yields that character, so
  // the literal a\"b\\c gives a"b\c.
  constexpr std::string_view head = "do shell script \"";
  constexpr std::string_view tail = "\" with administrator privileges";
  EXPECT_EQ(arguments.size(), 2U);
  EXPECT_EQ(arguments.at(0), "-e");
  std::string_view script = arguments.at(1);
  EXPECT_TRUE(script.starts_with(head) && script.ends_with(tail)) << script;
  script = script.substr(head.size(), script.size() - head.size() - tail.size());
  std::string command;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\\') {
      // Skips the backslash; the escaped character is appended by the shared step below.
      ++i;
      EXPECT_TRUE(i < script.size() && (script[i] == '\\' || script[i] == '"')) << "a stray escape";
    } else {
      EXPECT_NE(script[i], '"') << "an unescaped quote ends the literal early";
    }
    // Guards against a trailing lone backslash, which moved i past the end.
    if (i < script.size()) {
      command += script[i];
    }
  }
  return command;
}

// Runs `command` in `folder`, so that a command that went wrong leaves nothing elsewhere.
Result<ProgramEnd> run_in_shell(const std::string& command, const fs::path& folder) {
  // The folder is quoted, and && makes the command run only after cd succeeded, so a broken
  // command never runs in the test's working folder.
  return system_runner()("/bin/sh", {"-c", "cd " + shell_quoted(folder.native()) + " && " + command});
}

// Runs what the administrator route was handed, as the administrator would, in `folder`.
Result<ProgramEnd> act_as_administrator(const fs::path& program, const std::vector<std::string>& arguments,
                                        const fs::path& folder) {
  // The osascript form is unpacked and run through /bin/sh. The pkexec form's first argument is
  // the program and the rest its arguments, so it runs directly with the test's own rights.
  if (program == osascript_program) {
    return run_in_shell(shell_command_of(arguments), folder);
  }
  EXPECT_EQ(program, pkexec_program);
  return system_runner()(arguments.at(0), {arguments.begin() + 1, arguments.end()});
}

// The executable is made canonical first, then the path steps up from MacOS/LanternQuill to
// Contents and into Helpers/lanternquill. A symbolic link and a ".." detour give the same result.
// A missing file or "/" gives nullopt.
TEST(CompanionPath, TwoLevelsAboveTheCanonicalExecutable) {
  testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  const auto executable = root / "LanternQuill.app" / "Contents" / "MacOS" / "LanternQuill";
  touch(executable);
  fs::create_symlink(executable, root / "shortcut");
  const auto expected = root / "LanternQuill.app" / "Contents" / "Helpers" / "lanternquill";
  EXPECT_EQ(companion_path(executable), expected);
  EXPECT_EQ(companion_path(root / "shortcut"), expected) << "symbolic links resolved first";
  EXPECT_EQ(companion_path(root / "LanternQuill.app" / "Contents" / ".." / "Contents" / "MacOS" / "LanternQuill"),
            expected);
  EXPECT_EQ(companion_path(root / "missing"), std::nullopt) << "cannot be made canonical";
  EXPECT_EQ(companion_path("/"), std::nullopt) << "too short";
}

// Installed means the link is a symbolic link whose stored target equals the companion path.
// Repeated separators compare equal as path elements. A relative target, a chain of links, another
// target, a file, a folder or no companion all count as not installed.
TEST_F(Install, CommandInstalledOnlyForALinkStoringTheCompanionsPath) {
  const auto link = setup_.link;
  fs::create_directories(link.parent_path());
  struct Case {
    const char* name;
    std::function<void()> make;
    bool installed;
  };
  const std::string spaced = companion_.parent_path().native() + "//" + companion_.filename().native();
  const Case cases[] = {
      {"nothing there", [] {}, false},
      {"a link to the companion", [&] { fs::create_symlink(companion_, link); }, true},
      {"repeated separators", [&] { fs::create_symlink(spaced, link); }, true},
      {"a relative target", [&] { fs::create_symlink(fs::relative(companion_, link.parent_path()), link); }, false},
      {"through another link",
       [&] {
         fs::create_symlink(companion_, root_ / "other");
         fs::create_symlink(root_ / "other", link);
       },
       false},
      {"a link elsewhere", [&] { fs::create_symlink("/bin/true", link); }, false},
      {"a regular file", [&] { std::ofstream(link) << "x"; }, false},
      {"a folder", [&] { fs::create_directory(link); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own state, so the link and the helper link from a previous case are
    // removed first.
    fs::remove_all(link);
    fs::remove(root_ / "other");
    c.make();
    EXPECT_EQ(command_installed(companion_, link), c.installed);
  }
  EXPECT_FALSE(command_installed(std::nullopt, link));
}

// No companion, a missing one, or a folder all give the same error. No link folder is created, and
// the administrator route is never tried.
TEST_F(Install, WithoutABundledCommandNothingIsTouched) {
  fs::create_directories(root_ / "a folder");
  for (const auto& companion : {std::optional<fs::path>(), std::optional<fs::path>(root_ / "missing"),
                                std::optional<fs::path>(root_ / "a folder")}) {
    SCOPED_TRACE(companion.value_or("none"));
    const auto result = install_command(companion, setup_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "This build has no bundled command. Build the app with scripts/build.");
    EXPECT_FALSE(fs::exists(setup_.link.parent_path())) << "nothing created";
  }
  EXPECT_TRUE(programs_.empty());
}

// The direct route replaces a missing folder, another link, a regular file or an empty folder with
// the link, without ever running the administrator route.
TEST_F(Install, TheDirectLinkReplacesWhateverStandsThere) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const auto link = setup_.link;
  const Case cases[] = {
      {"no folder yet", [] {}},
      {"a link elsewhere",
       [&] {
         fs::create_directories(link.parent_path());
         fs::create_symlink("/bin/true", link);
       }},
      {"a regular file",
       [&] {
         fs::create_directories(link.parent_path());
         std::ofstream(link) << "old";
       }},
      {"an empty folder", [&] { fs::create_directories(link); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(link.parent_path());
    c.make();
    const auto result = install_command(companion_, setup_);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, installed);
    EXPECT_TRUE(command_installed(companion_, link));
  }
  EXPECT_TRUE(programs_.empty()) << "no password asked";

  // The companion may itself be reached through a link: it is tested after following it.
  fs::create_symlink(companion_, root_ / "via");
  // The link stores the path as handed over ("via"), not the resolved companion, yet
  // command_installed still accepts it.
  ASSERT_TRUE(install_command(root_ / "via", setup_));
  EXPECT_EQ(fs::read_symlink(link), root_ / "via");
}

TEST_F(Install, TheAdministratorRouteRunsTheCommandBuiltForIt) {
  for (const auto route : {PrivilegedRoute::osascript, PrivilegedRoute::pkexec}) {
    SCOPED_TRACE(route == PrivilegedRoute::osascript ? "osascript" : "pkexec");
    fs::remove_all(root_ / "bin");
    block_the_direct_link();
    setup_.route = route;
    privileged_ = [this](const fs::path& program, const std::vector<std::string>& arguments) {
      fs::remove(root_ / "bin");  // what needed the administrator's rights
      return act_as_administrator(program, arguments, root_);
    };
    programs_.clear();
    const auto result = install_command(companion_, setup_);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, installed);
    EXPECT_TRUE(command_installed(companion_, setup_.link));
    ASSERT_EQ(programs_.size(), 1U);
    EXPECT_EQ(programs_[0], route == PrivilegedRoute::osascript ? osascript_program : pkexec_program);
  }
}

// A non-empty folder blocks the direct route, and the route's command really runs. The link path
// still is no link afterwards, and the error names the folder.
TEST_F(Install, AFolderAtTheLinkPathIsNamedInsteadOfInstalled) {
  for (const auto route : {PrivilegedRoute::osascript, PrivilegedRoute::pkexec}) {
    SCOPED_TRACE(route == PrivilegedRoute::osascript ? "osascript" : "pkexec");
    fs::remove_all(setup_.link);
    touch(setup_.link / "something");  // not empty, so the direct route cannot remove it
    setup_.route = route;
    privileged_ = [this](const fs::path& program, const std::vector<std::string>& arguments) {
      return act_as_administrator(program, arguments, root_);
    };
    const auto result = install_command(companion_, setup_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Could not install the command: " + setup_.link.string() + " is a folder; remove it, then install again.");
    EXPECT_FALSE(command_installed(companion_, setup_.link));
  }
}

// A failed run has its error output trimmed and prefixed. A program that cannot start gives the OS
// error text, and a run that succeeds without a link says so. Each route also gets its own
// missing-program case: osascript gives the bare OS error, while pkexec explains the folder and
// the package.
TEST_F(Install, FailuresOfTheAdministratorRoute) {
  struct Case {
    const char* name;
    Result<ProgramEnd> ended;
    std::string text;
  };
  const Case cases[] = {
      {"cancelled", ProgramEnd{false, "  0:84: execution error: User canceled. (-128)\n\n"},
       "Could not install the command: 0:84: execution error: User canceled. (-128)"},
      {"invalid bytes in its error output", ProgramEnd{false, "bad \xff byte\n"},
       "Could not install the command: bad \xEF\xBF\xBD byte"},
      {"cannot be started", Error::os(EACCES), "Permission denied (os error 13)"},
      {"succeeded without making the link", ProgramEnd{true, ""},
       "Could not install the command: " + setup_.link.string() + " was not created."},
  };
  const std::string folder = setup_.link.parent_path().string();
  const Case missing[] = {
      {"osascript is missing", Error::os(ENOENT), "No such file or directory (os error 2)"},
      {"pkexec is missing", Error::os(ENOENT),
       "Could not install the command: " + folder +
           " is not writable, and pkexec, which links the command there as an administrator, is not installed. "
           "Install the package \"pkexec\" (on Debian: sudo apt install pkexec), or make " + folder +
           " writable for you, then install again."},
  };
  for (const auto route : {PrivilegedRoute::osascript, PrivilegedRoute::pkexec}) {
    setup_.route = route;
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Index 0 is the osascript case and 1 the pkexec case.
    all.push_back(missing[route == PrivilegedRoute::osascript ? 0 : 1]);
    for (const auto& c : all) {
      SCOPED_TRACE(c.name);
      fs::remove_all(root_ / "bin");
      block_the_direct_link();
      // Captures c by reference; the vector all outlives every install call in the inner loop.
      privileged_ = [&c](const fs::path&, const std::vector<std::string>&) { return c.ended; };
      const auto result = install_command(companion_, setup_);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.text);
    }
  }
}

// A companion path holding a byte that is not valid UTF-8 links fine directly. The administrator
// route refuses it before running anything, and the error shows the path in lossy form.
TEST_F(Install, APathThatIsNotUtf8IsLinkedDirectlyButNeverHandedToTheAdministratorRoute) {
  const fs::path odd = root_ / "caf\xe9" / "lanternquill";
  touch(odd);
  const auto direct = install_command(odd, setup_);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_TRUE(command_installed(odd, setup_.link));

  fs::remove_all(root_ / "bin");
  block_the_direct_link();
  const auto result = install_command(odd, setup_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Could not install the command: the path of the bundled command is not valid "
                                      "UTF-8: " + root_.string() + "/caf\xEF\xBF\xBD/lanternquill");
  EXPECT_TRUE(programs_.empty());
}

// The osascript form quotes the path for the shell, closing, escaping and reopening around a
// single quote as '\'', then escapes quotes and backslashes for AppleScript. The pkexec form
// passes folder, target and link as $1 to $3 after the name for $0, so the paths need no quoting.
// shell_quoted("") yields '', so an empty argument survives.
TEST(PrivilegedCommand, TheProductionFormsExactly) {
  EXPECT_EQ(osascript_arguments("/Applications/LanternQuill.app/Contents/Helpers/lanternquill"),
            (std::vector<std::string>{
                "-e", "do shell script \"mkdir -p /usr/local/bin && ln -sf "
                      "'/Applications/LanternQuill.app/Contents/Helpers/lanternquill' /usr/local/bin/lanternquill\" "
                      "with administrator privileges"}));
  EXPECT_EQ(osascript_arguments("/A/Bob's \"x\" \\ y/lanternquill"),
            (std::vector<std::string>{
                "-e", R"(do shell script "mkdir -p /usr/local/bin && ln -sf '/A/Bob'\\''s \"x\" \\ y/lanternquill' )"
                      R"(/usr/local/bin/lanternquill" with administrator privileges)"}));
  EXPECT_EQ(pkexec_arguments("/opt/Lantern Quill.app/Contents/Helpers/lanternquill"),
            (std::vector<std::string>{"/bin/sh", "-c", R"(mkdir -p -- "$1" && ln -sfn -- "$2" "$3")",
                                      "lanternquill-install", "/usr/local/bin",
                                      "/opt/Lantern Quill.app/Contents/Helpers/lanternquill",
                                      "/usr/local/bin/lanternquill"}));
  EXPECT_EQ(shell_quoted(""), "''");
  EXPECT_EQ(shell_quoted("'"), R"(''\''')");
  EXPECT_EQ(applescript_string(R"(a"b\c)"), R"("a\"b\\c")");
}

// Each hostile name is run for real through a shell, for both routes and for two link folders, one
// holding an apostrophe. The link must point at the companion and PLANTED must never appear,
// showing that quotes and substitutions in a path stay data.
TEST(PrivilegedCommand, HostilePathsAreLinkedAndNeverRun) {
  testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  const fs::path planted = root / "PLANTED";
  const std::string names[] = {
      "it's",
      "say \"hi\"",
      "back\\slash\\",
      "two  spaces ",
      "$(touch " + planted.string() + ")",
      "`touch " + planted.string() + "`",
      "'; touch " + planted.string() + "; '",
      "\"; touch " + planted.string() + "; \"",
      "new\nline",
      "tab\tglob*?[a]",
      "$HOME ${PATH} %s \\\"'\\''",
      "-n",
  };
  for (const auto route : {PrivilegedRoute::osascript, PrivilegedRoute::pkexec}) {
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      const fs::path companion = root / name / "Helpers" / "lanternquill";
      touch(companion);
      for (const auto& folder : {"bin", "bin folder's"}) {
        SCOPED_TRACE(folder);
        const fs::path link = root / folder / "lanternquill";
        fs::remove_all(link.parent_path());
        const auto ended = route == PrivilegedRoute::osascript
                               ? run_in_shell(shell_command_of(osascript_arguments(companion.native(), link)), root)
                               : act_as_administrator(pkexec_program, pkexec_arguments(companion, link), root);
        ASSERT_TRUE(ended) << ended.error().message();
        EXPECT_TRUE(ended->success) << ended->err;
        // With the non-throwing overload, a missing link reads as an empty path and fails the
        // comparison instead of throwing.
        std::error_code failed;
        EXPECT_EQ(fs::read_symlink(link, failed), companion);
        EXPECT_FALSE(fs::exists(planted)) << "part of the path ran as a command";
      }
    }
  }
}

// The bundle as the build lays it out, linked into a chosen folder and run from there.
TEST(InstallFromTheBundle, TheBuiltCompanionRunsFromTheLink) {
  testing::TempDir temp;
  const fs::path link = fs::canonical(temp.path()) / "bin" / "lanternquill";
  // LQ_APP_BINARY and LQ_CLI_BINARY are preprocessor definitions for the built binaries; the app's
  // companion must resolve to the built command itself.
  const auto companion = companion_path(LQ_APP_BINARY);
  ASSERT_TRUE(companion);
  EXPECT_EQ(*companion, fs::canonical(LQ_CLI_BINARY));
  // The run field is left empty because the link folder is inside a temporary folder the test can
  // write to, so only the direct route should be needed.
  const auto integration = local_integration({.executable = fs::canonical(LQ_APP_BINARY),
                                              .install = {.link = link, .route = native_route, .run = {}},
                                              .autostart = temp.path() / "autostart"});
  EXPECT_FALSE(integration->command_installed());
  const auto result = integration->install_command();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, installed);
  EXPECT_TRUE(integration->command_installed());

  platform::standin::ProcessRunner runner;
  // Running the link with --help proves that the linked file is the working command, not just a
  // link with the right target.
  const auto help = runner.run(link, {"--help"});
  ASSERT_TRUE(help) << help.error().message();
  EXPECT_TRUE(help->status.success()) << help->err;
  EXPECT_NE(help->out.find("usage: lanternquill"), std::string::npos) << help->out;
}

}  // namespace
}  // namespace lanternquill::app
