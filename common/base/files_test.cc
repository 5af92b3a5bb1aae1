#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace halvex {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvex-files-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(FilesTest, WriteCreatesWithModeAndReplacesWholeContent) {
  std::string p = joinPath(dir_, "state.json");
  ASSERT_TRUE(writeFile(p, "{\"location\":\"BR-long-name\"}", 0600));
  EXPECT_EQ(modeOf(p), 0600u);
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
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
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
