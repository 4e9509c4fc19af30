/*
 * Checks that system errors from errno, std::error_code and boost codes all print their text with
 * "(os error N)". Only system errors keep a number, equality goes by message text alone, and
 * Result::value throws ErrorException carrying the message when it holds an error.
 */
#include "os/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace lanternquill {
namespace {

TEST(Error, OperatingSystemErrorsCarryTheirNumber) {
  EXPECT_EQ(Error::os(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from(std::make_error_code(std::errc::permission_denied)).message(),
            "Permission denied (os error 13)");
  EXPECT_EQ(Error::from(boost::system::error_code(EPIPE, boost::system::system_category())).message(),
            "Broken pipe (os error 32)");
}

TEST(Error, KeepsTheNumberOfSystemErrorsOnlyAndComparesByMessage) {
  EXPECT_EQ(Error::os(ENOENT).os_number(), ENOENT);
  EXPECT_EQ(Error::from(std::make_error_code(std::errc::connection_refused)).os_number(), ECONNREFUSED);
  EXPECT_EQ(Error::from(boost::system::error_code(EPIPE, boost::system::system_category())).os_number(), EPIPE);
  // An error made from text has no system number and reports 0.
  EXPECT_EQ(Error::text("no phone x").os_number(), 0);
  // A boost code of the generic category also keeps its number.
  EXPECT_EQ(Error::from(boost::system::error_code(1, boost::system::generic_category())).os_number(), 1);
  EXPECT_EQ(Error::text(Error::os(EIO).message()), Error::os(EIO)) << "the text is what counts";
}

TEST(Error, ResultValueThrowsTheMessage) {
  Result<int> failed = Error::text("no phone x");
  ASSERT_TRUE(failed.has_error());
  try {
    (void)failed.value();
    FAIL() << "value() of an error did not throw";
  } catch (const ErrorException& e) {
    EXPECT_STREQ(e.what(), "no phone x");
  }
  // A default-constructed Result<void> holds success.
  Result<void> ok;
  EXPECT_TRUE(ok.has_value());
}

}  // namespace
}  // namespace lanternquill
