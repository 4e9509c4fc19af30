#include "main/startup.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace lanternquill::app {
namespace {

namespace fs = std::filesystem;

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

std::uint32_t big_endian(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

TEST(TrayIcon, IsA36PixelRgbaPngOfFourChunks) {
  const auto image = tray_icon_png();
  ASSERT_EQ(image.size(), 715U);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_TRUE(std::equal(std::begin(signature), std::end(signature), image.begin()));
  std::vector<std::string> kinds;
  std::size_t at = 8;
  while (at + 12 <= image.size()) {
    const auto length = big_endian(&image[at]);
    ASSERT_LE(at + 12 + length, image.size());
    kinds.emplace_back(reinterpret_cast<const char*>(&image[at + 4]), 4);
    EXPECT_EQ(crc32(&image[at + 4], 4 + length), big_endian(&image[at + 8 + length])) << kinds.back();
    if (kinds.back() == "IHDR") {
      ASSERT_EQ(length, 13U);
      EXPECT_EQ(big_endian(&image[at + 8]), 36U);
      EXPECT_EQ(big_endian(&image[at + 12]), 36U);
      EXPECT_EQ(image[at + 16], 8) << "8 bits per channel";
      EXPECT_EQ(image[at + 17], 6) << "RGBA";
      EXPECT_EQ(image[at + 20], 0) << "not interlaced";
    }
    at += 12 + length;
  }
  EXPECT_EQ(at, image.size());
  EXPECT_EQ(kinds, (std::vector<std::string>{"IHDR", "bKGD", "IDAT", "IEND"}));
}

TEST(Background, OnlyTheExactArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    bool background;
  };
  for (const auto& c : std::vector<Case>{{{"/app/LanternQuill"}, false},
                                         {{"/app/LanternQuill", "--background"}, true},
                                         {{"/app/LanternQuill", "--background", "-x"}, true},
                                         {{"/app/LanternQuill", "a", "--background", "b"}, true},
                                         {{"--background"}, true},
                                         {{"/app/LanternQuill", "--Background"}, false},
                                         {{"/app/LanternQuill", "--background=1"}, false},
                                         {{"/app/LanternQuill", "-background"}, false},
                                         {{"/app/LanternQuill", "--background "}, false}}) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(background_flag(c.args), c.background);
  }
}

// Points LANTERNQUILL_HOME at a fresh folder for one test.
class Home : public ::testing::Test {
 protected:
  Home() {
    std::string pattern = "/tmp/lq-app-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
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
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(Home, ASecondStartUpPrintsTheErrorAndHandsOverOnce) {
  {
    std::ofstream old(dir_ / "trayTemplate.png");
    old << "an older picture";
  }
  auto first = start_up({"LanternQuill", "--background"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  const auto& launch = **first;
  EXPECT_TRUE(launch.background);
  EXPECT_EQ(launch.tray_icon, dir_ / "trayTemplate.png");
  EXPECT_EQ(fs::file_size(launch.tray_icon), 715U) << "replaced by the program's image";

  std::atomic<int> reopened{0};
  auto serving = serve_reopen(launch, [&reopened] { ++reopened; });
  ASSERT_TRUE(serving) << serving.error().message();

  int handed_over = 0;
  ::testing::internal::CaptureStderr();
  auto second = start_up({"LanternQuill"}, {}, [&handed_over](const fs::path& dir) {
    ++handed_over;
    request_reopen(dir);
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "lanternquill: LanternQuill is already running\n");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(handed_over, 1);
  EXPECT_EQ(reopened, 1) << "the running copy was asked, and answered before the hand-over ended";
}

TEST(ReopenSocket, IsNamedForTheUserAndTheFolder) {
  EXPECT_EQ(reopen_socket_name("/a/b"), reopen_socket_name("/a/./b"));
  EXPECT_NE(reopen_socket_name("/a/b"), reopen_socket_name("/a/c"));
  EXPECT_EQ(reopen_socket_name("/a/b").front(), '\0') << "abstract: no file to go stale";
  request_reopen("/no/copy/runs/here");  // nobody answers: nothing happens
}

}  // namespace
}  // namespace lanternquill::app
