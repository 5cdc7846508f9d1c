/*
 * Checks, in a real temporary folder, that regular files alone open as input, and that making a
 * directory twice succeeds while a file in its place or a missing parent fails. The fixture
 * empties the folder around each test.
 */
#include "platform/local_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / "vk4820_local_files_test";
    // Leftovers of a run that ended before TearDown would otherwise meet the tests.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(LocalFiles, OnlyARegularFileOpensForInput) {
  std::ofstream(path("list.txt"), std::ios::binary) << "123 s 5\n";
  std::FILE* file = openRegularInput(path("list.txt"));
  ASSERT_NE(file, nullptr);
  char text[16] = {};
  // Seven characters and the newline make 8 bytes, on Windows too because both sides are binary.
  // The zeroed rest of the buffer ends the string for the comparison below.
  EXPECT_EQ(std::fread(text, 1, sizeof text, file), 8u);
  EXPECT_STREQ(text, "123 s 5\n");
  std::fclose(file);

  fs::create_directory(path("folder"));
  EXPECT_EQ(openRegularInput(path("folder")), nullptr);
  EXPECT_EQ(openRegularInput(path("missing")), nullptr);
#ifndef _WIN32
  // Nobody writes to it: an open that waited would never return.
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(openRegularInput(path("pipe")), nullptr);
#endif
}

TEST_F(LocalFiles, ADirectoryIsMadeOnceAndNothingElseCountsAsOne) {
  EXPECT_TRUE(makeDirectory(path("outbox")));
  EXPECT_TRUE(fs::is_directory(path("outbox")));
  EXPECT_TRUE(makeDirectory(path("outbox")));
  std::ofstream(path("file"), std::ios::binary) << "x";
  EXPECT_FALSE(makeDirectory(path("file")));
  // Only the last folder of a path is made, so a missing parent fails.
  EXPECT_FALSE(makeDirectory(path("missing/outbox")));
}

}  // namespace
