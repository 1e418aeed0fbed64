/*
 * Checks that Executable gives an absolute path that ends in this test binary's name, and that
 * stat finds a file there.
 */
#include "base/executable.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tv::base {
namespace {

TEST(ExecutableTest, NamesThisProgramAbsolutely) {
  Result<std::string> exe = Executable();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_EQ(exe->front(), '/');
  EXPECT_TRUE(exe->ends_with("/tv_base_test")) << *exe;
  struct stat st;
  EXPECT_EQ(::stat(exe->c_str(), &st), 0);
}

}  // namespace
}  // namespace tv::base
