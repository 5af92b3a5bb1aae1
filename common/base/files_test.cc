/*
 * Runs the file helpers against a real file system: plain, durable, atomic and exclusive writes,
 * and reads that follow or refuse symbolic links. FilesTest gives each of its cases a fresh
 * directory under /tmp and removes it with its contents afterwards, so the cases share no files.
 * Outcomes are checked from outside the helpers where that matters: modes by stat, link or regular
 * file by lstat, leftovers by listing the directory.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace halvex {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvex-files-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Permission bits only, the file type masked off. stat follows links, so a link reports its
// target's mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(FilesTest, WriteCreatesWithModeAndReplacesWholeContent) {
  std::string p = joinPath(dir_, "state.json");
  ASSERT_TRUE(writeFile(p, "{\"location\":\"BR-long-name\"}", 0600));
  EXPECT_EQ(modeOf(p), 0600u);
  // Shorter than the first content, so a write that failed to truncate would leave a visible tail.
  ASSERT_TRUE(writeFileDurable(p, "{\"location\":\"US\"}", 0644));
  EXPECT_EQ(*readFile(p), "{\"location\":\"US\"}");
  EXPECT_EQ(modeOf(p), 0600u) << "an existing file keeps its mode";
}

TEST_F(FilesTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporaries) {
  std::string p = joinPath(dir_, "state.json");
  ASSERT_TRUE(writeFileAtomic(p, "{\"location\":\"a-much-longer-location\"}", 0600));
  ASSERT_TRUE(writeFileAtomic(p, "{\"location\":\"US\"}", 0600));
  EXPECT_EQ(*readFile(p), "{\"location\":\"US\"}");
  EXPECT_EQ(modeOf(p), 0600u);
  // A temporary left beside the target would make this 2.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(FilesTest, AtomicWriteReplacesALinkInsteadOfWritingThroughIt) {
  std::string target = joinPath(dir_, "shadow");
  std::string p = joinPath(dir_, "dns-backup.json");
  ASSERT_TRUE(writeFile(target, "root:x:0:0\n", 0644));
  ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(p, "{}", 0600));
  EXPECT_EQ(*readFile(target), "root:x:0:0\n");
  EXPECT_EQ(modeOf(target), 0644u);
  struct stat st {};
  // lstat looks at the entry itself; stat would also report a regular file if p were still a link.
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*readFileNoFollow(p), "{}");
}

TEST_F(FilesTest, NoFollowReadRefusesALink) {
  std::string target = joinPath(dir_, "secret");
  std::string p = joinPath(dir_, "dns-backup.json");
  ASSERT_TRUE(writeFile(target, "secret", 0600));
  ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
  auto r = readFileNoFollow(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno(), ELOOP);
  EXPECT_EQ(*readFile(p), "secret");
}

TEST_F(FilesTest, ExclusiveCreateRefusesExistingFile) {
  std::string p = joinPath(dir_, "device.key");
  ASSERT_TRUE(createFileExclusive(p, "one", 0600));
  auto again = createFileExclusive(p, "two", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sysErrno(), EEXIST);
  EXPECT_EQ(*readFile(p), "one");
}

TEST_F(FilesTest, MissingFileIsNotExistAndNamesPath) {
  auto r = readFile(joinPath(dir_, "absent"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
  EXPECT_NE(r.error().text().find("absent"), std::string::npos);
}

TEST(JoinPath, HandlesTrailingSlash) {
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
}

}  // namespace
}  // namespace halvex
