// The login item as an XDG autostart entry, in temporary folders only.
#include "main/install.hpp"
#include "support/temp_dir.hpp"

#include "os/os.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace lanternquill::app {
namespace {

namespace fs = std::filesystem;

// Checks the Linux login item against temporary folders and plain strings only. It covers where
// the autostart folder comes from, how the application's path is quoted into an Exec value, the
// exact entry text, and writing, reading and removing the entry file. A small reader undoes the
// string escapes and then the quoting, so each path can be traced back through the written entry.
// The fixture's folder starts out missing, so turning the item on must create it. Failures are
// checked for the reason they give.
TEST(AutostartFolder, ConfigHomeFirstThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<fs::path> folder;
  };
  // The XDG value wins only when it is absolute; an empty or relative one falls back to HOME plus
  // ".config/autostart". With no usable absolute HOME either, there is no folder.
  const Case cases[] = {
      {"/cfg", "/home/anna", "/cfg/autostart"},
      {std::nullopt, "/home/anna", "/home/anna/.config/autostart"},
      {"", "/home/anna", "/home/anna/.config/autostart"},
      {"relative/cfg", "/home/anna", "/home/anna/.config/autostart"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
      {"relative", "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    // Unset values print as "(unset)", so an empty string shows as a blank and stays distinct from
    // an unset one.
    SCOPED_TRACE(c.xdg.value_or("(unset)") + ", " + c.home.value_or("(unset)"));
    EXPECT_EQ(autostart_folder(c.xdg, c.home), c.folder);
  }
}

TEST(DesktopExec, QuotesByTheDesktopEntryRules) {
  struct Case {
    std::string path;
    std::string argument;
  };
  const Case cases[] = {
      {"/opt/LanternQuill", R"("/opt/LanternQuill")"},
      {"/opt/Lantern Quill/app", R"("/opt/Lantern Quill/app")"},
      {R"(/a"b`c$d\e)", R"("/a\"b\`c\$d\\e")"},
      {"/100%/app", R"("/100%%/app")"},
      {"/it's", R"("/it's")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(desktop_exec_argument(c.path), c.argument);
  }
}

// What a desktop reads back from an Exec value: the string escapes first, then the quoting.
std::optional<std::string> read_exec(std::string_view value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    // A backslash at the very end reads as '\0', which falls to the default case and rejects the
    // value.
    const char next = ++i < value.size() ? value[i] : '\0';
    switch (next) {
      case 's': unescaped += ' '; break;
      case 'n': unescaped += '\n'; break;
      case 't': unescaped += '\t'; break;
      case 'r': unescaped += '\r'; break;
      case '\\': unescaped += '\\'; break;
      default: return std::nullopt;  // not a string escape
    }
  }
  // After the string escapes, the value must be exactly one double-quoted argument.
  if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"') {
    return std::nullopt;
  }
  std::string argument;
  for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (c == '"') {
      return std::nullopt;  // an unescaped quote ends the argument early
    }
    if (c == '\\') {
      // This cannot run past the end, because the last character is the closing quote.
      const char next = unescaped[++i];
      if (next != '"' && next != '`' && next != '$' && next != '\\') {
        return std::nullopt;
      }
      argument += next;
    } else if (c == '%') {
      // A lone % followed by anything other than % is a field code, which the writer must never
      // produce.
      if (unescaped[++i] != '%') {
        return std::nullopt;  // a field code
      }
      argument += '%';
    } else {
      argument += c;
    }
  }
  return argument;
}

std::string exec_value(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  if (at == std::string::npos) {
    return {};
  }
  // Six is the length of "\nExec=", so begin points just past the '='.
  const auto begin = at + 6;
  // On the last line find gives npos, and substr clamps the oversized count to the end of the
  // entry.
  return entry.substr(begin, entry.find('\n', begin) - begin);
}

TEST(AutostartEntry, StartsTheApplicationAtItsPathWhateverItHolds) {
  EXPECT_EQ(*autostart_entry("/opt/LanternQuill.app/Contents/MacOS/LanternQuill"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=LanternQuill\n"
            "Exec=\"/opt/LanternQuill.app/Contents/MacOS/LanternQuill\"\n"
            "Terminal=false\n");
  // These paths hold spaces, quotes, a literal backslash-n, %u, real newlines and tabs, and a
  // leading space before a doubled backslash. Each must come back unchanged through read_exec.
  for (const std::string path : {"/opt/Lantern Quill/LanternQuill", R"(/o"p`t$/\n\/100%/%u)", "/new\nline/x",
                                 "/tab\tx/y", "/ lead/\\\\s"}) {
    SCOPED_TRACE(path);
    const auto entry = autostart_entry(path);
    ASSERT_TRUE(entry) << entry.error().message();
    // The five header lines each end in '\n', so a sixth newline would mean the path leaked a raw
    // line break.
    EXPECT_EQ(std::count(entry->begin(), entry->end(), '\n'), 5) << "the path adds no line";
    EXPECT_EQ(read_exec(exec_value(*entry)), path);
  }
  const auto odd = autostart_entry("/caf\xe9/LanternQuill");
  ASSERT_FALSE(odd);
  // The message shows the invalid byte as the Unicode replacement character, so the error text
  // itself is valid UTF-8.
  EXPECT_EQ(odd.error().message(), "the application's path is not valid UTF-8: /caf\xEF\xBF\xBD/LanternQuill");
}

class LoginItem : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  // This folder is not created, so set_open_at_login has to make both levels itself.
  fs::path folder_ = temp_.path() / "config" / "autostart";
  fs::path executable_ = "/opt/Lantern Quill.app/Contents/MacOS/LanternQuill";
};

TEST_F(LoginItem, WrittenReadAndRemoved) {
  // With no folder and no file yet, the item reads as off.
  EXPECT_FALSE(login_item_enabled(folder_));
  ASSERT_TRUE(set_open_at_login(true, executable_, folder_));
  const auto file = folder_ / "com.lanternquill.app.desktop";
  EXPECT_EQ(login_item_file(folder_), file);
  EXPECT_TRUE(login_item_enabled(folder_));
  const auto entry = os::read_file(file);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, *autostart_entry(executable_));
  // Only the permission bits are compared, and the file must be readable by all and writable by
  // its owner only.
  EXPECT_EQ(static_cast<unsigned>(fs::status(file).permissions()) & 0777U, 0644U);
  // No temporary file may be left beside the entry after writing.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  ASSERT_TRUE(set_open_at_login(true, executable_, folder_)) << "on again replaces the entry";
  EXPECT_TRUE(login_item_enabled(folder_));
  ASSERT_TRUE(set_open_at_login(false, executable_, folder_));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(login_item_enabled(folder_));
  EXPECT_TRUE(set_open_at_login(false, executable_, folder_)) << "off when already off";
}

TEST_F(LoginItem, AnEntryTurnedOffOrNotAFileIsNotEnabled) {
  struct Case {
    const char* name;
    std::string entry;
    bool enabled;
  };
  // Hidden counts only inside the [Desktop Entry] group and may have spaces around the '='.
  // X-GNOME-Autostart-enabled=false turns the entry off as well.
  const Case cases[] = {
      {"plain", "[Desktop Entry]\nType=Application\nExec=x\n", true},
      {"hidden", "[Desktop Entry]\nType=Application\nHidden=true\nExec=x\n", false},
      {"hidden, spaced", "[Desktop Entry]\nHidden = true\n", false},
      {"disabled for GNOME", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"hidden in another group only", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
      {"hidden=false", "[Desktop Entry]\nHidden=false\n", true},
  };
  fs::create_directories(folder_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the previous case's file through a temporary stream, which flushes and
    // closes at the end of the statement.
    std::ofstream(login_item_file(folder_), std::ios::trunc) << c.entry;
    EXPECT_EQ(login_item_enabled(folder_), c.enabled);
  }
  fs::remove(login_item_file(folder_));
  // A folder with the entry's name must not count as an enabled entry.
  fs::create_directory(login_item_file(folder_));
  EXPECT_FALSE(login_item_enabled(folder_)) << "a folder by that name";
  EXPECT_FALSE(login_item_enabled(std::nullopt));
}

TEST_F(LoginItem, FailuresGiveTheirReason) {
  const auto nowhere = set_open_at_login(true, executable_, std::nullopt);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "no folder for autostart entries: neither XDG_CONFIG_HOME nor HOME names one");

  const auto lost = set_open_at_login(true, std::nullopt, folder_);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "the application cannot find its own path");

  // A regular file where the config folder belongs makes creating the autostart folder fail. The
  // message then carries the OS error code.
  std::ofstream(temp_.path() / "config") << "a file where the folder should be";
  const auto blocked = set_open_at_login(true, executable_, folder_);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("(os error 20)"), std::string::npos) << blocked.error().message();

  fs::remove(temp_.path() / "config");
  // A folder with contents in the entry's place cannot be removed, so turning the item off must
  // report an error.
  fs::create_directories(login_item_file(folder_) / "inside");
  const auto stuck = set_open_at_login(false, executable_, folder_);
  ASSERT_FALSE(stuck) << "a non-empty folder in the entry's place";
  EXPECT_FALSE(stuck.error().message().empty());
}

}  // namespace
}  // namespace lanternquill::app
