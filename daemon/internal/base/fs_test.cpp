/*
 * Table-driven tests for ReadOutsideFile with a 64-byte cap, and for CreateTemp's naming,
 * permissions and error path. The read cases cover a plain file, a followed link, the cap exactly
 * and one byte past it, a FIFO with no writer, a link to an endless device and a missing file.
 * Every error case is checked both for its trailing reason and for carrying the full path.
 */
#include "base/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"

namespace tv::base {
namespace {

TEST(ReadOutsideFileTest, ReadsOnlySmallRegularFiles) {
  TempDir dir;
  auto at = [&](const char* name) { return (dir.path() / name).string(); };
  ASSERT_FALSE(WriteFile(at("head"), "ref: refs/heads/main\n"));
  ASSERT_FALSE(WriteFile(at("full"), std::string(64, 'x')));
  ASSERT_FALSE(WriteFile(at("over"), std::string(65, 'x')));
  // Opened with O_NONBLOCK, a FIFO with no writer must neither hang the test nor be read.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  // /dev/zero never reaches end of file, so only the regular-file check stops this case; the size
  // cap alone would not catch it before reading.
  ASSERT_EQ(::symlink("/dev/zero", at("zero").c_str()), 0);
  ASSERT_EQ(::symlink("head", at("link").c_str()), 0);

  struct Case {
    const char* name;  // the fault each row catches
    const char* file;
    const char* want;  // content, or nullptr for an error
    const char* error;
  } cases[] = {
      {"a regular file is read", "head", "ref: refs/heads/main\n", ""},
      {"a link is followed as git follows it", "link", "ref: refs/heads/main\n", ""},
      {"exactly the cap is still read", "full",
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", ""},
      {"one byte past the cap is refused", "over", nullptr, "larger than 64 bytes"},
      {"a FIFO with no writer neither blocks nor reads", "fifo", nullptr, "not a regular file"},
      {"a link to an endless device is never read", "zero", nullptr, "not a regular file"},
      {"a missing file keeps its identity", "missing", nullptr, "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ReadOutsideFile(at(c.file), 64);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // The reason sits at the end of the message and the path before it, so both are checked
      // separately.
      EXPECT_THAT(got.error().message(), ::testing::EndsWith(c.error));
      EXPECT_THAT(got.error().message(), ::testing::HasSubstr(at(c.file)));
    }
  }
  // A missing file must still be recognisable as ErrNotExist through the path wrapping, not just
  // by its message text.
  EXPECT_TRUE(Is(ReadOutsideFile(at("missing"), 64).error(), ErrNotExist));
}

TEST(CreateTempTest, FreshPrivateNamesOrTheOpenError) {
  TempDir dir;
  Result<TempFile> a = CreateTemp(dir.path().string(), ".state.json-", ".tmp");
  Result<TempFile> b = CreateTemp(dir.path().string(), ".state.json-", ".tmp");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_NE(a->path, b->path);
  EXPECT_THAT(a->path, ::testing::MatchesRegex(".*/\\.state\\.json-[0-9]+\\.tmp"));
  struct stat st;
  ASSERT_EQ(::fstat(a->fd.get(), &st), 0);
  // No group or other permission bits may be set, whatever the umask.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A missing directory makes open fail with ENOENT, which ends the retries on the first try; the
  // message starts with the attempted name, the prefix followed by a number.
  Result<TempFile> missing = CreateTemp((dir.path() / "gone").string(), "x-", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_THAT(missing.error().message(),
              ::testing::StartsWith("open " + (dir.path() / "gone" / "x-").string()));
}

}  // namespace
}  // namespace tv::base
