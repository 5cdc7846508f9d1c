#include "directives/package.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> gunzip(const fs::path& path) {
  std::vector<unsigned char> bytes;
  gzFile file = gzopen(path.string().c_str(), "rb");
  if (file == nullptr) return bytes;
  unsigned char buffer[256];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  gzclose(file);
  return bytes;
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    freeDirectiveList();
    dir_ = fs::temp_directory_path() /
           ("vk4820-package-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    freeDirectiveList();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(Package, ThreeEntriesPackInListOrder) {
  parseDirective("/s=12345678901:5");
  parseDirective("/u=:-2");
  parseDirective("/r=42:258");
  int32_t size = 0;
  fs::path path = dir_ / "a.tsk";
  ASSERT_EQ(writePackageFile(path.string(), directiveList, size), 0);
  EXPECT_EQ(size, 55);
  const unsigned char expected[55] = {
      3,   0,   0, 0, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1',  0,    5,    0,    0,
      0,   's', 0, 0, 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0xFE, 0xFF, 0xFF, 0xFF, 'u',
      '4', '2', 0, 0, 0,   0,   0,   0,   0,   0,   0,   0,   2,   1,   0,    0,    'r',
  };
  EXPECT_EQ(gunzip(path), std::vector<unsigned char>(expected, expected + sizeof expected));
}

TEST_F(Package, EmptyListHoldsOnlyTheCount) {
  int32_t size = -1;
  fs::path path = dir_ / "b.tsk";
  ASSERT_EQ(writePackageFile(path.string(), directiveList, size), 0);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(gunzip(path), std::vector<unsigned char>(4, 0));
}

TEST_F(Package, FailedCreationOrWritingLeavesNoFile) {
  parseDirective("/s=1:1");
  int32_t size = 0;
  EXPECT_EQ(writePackageFile((dir_ / "missing" / "c.tsk").string(), directiveList, size),
            Z_STREAM_ERROR);
  // A full disk: opening works, the data cannot be written.
  fs::path full = dir_ / "d.tsk";
  fs::create_symlink("/dev/full", full);
  EXPECT_EQ(writePackageFile(full.string(), directiveList, size), Z_ERRNO);
  EXPECT_FALSE(fs::is_symlink(full));
  EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST(PackageName, LastEightDigitsOfTheTime) {
  EXPECT_EQ(packageNameAt(1734400000, "tsk"), "34400000.tsk");
  EXPECT_EQ(packageNameAt(1834400000, "tsk"), "34400000.tsk");  // 100 000 000 s later
  EXPECT_EQ(packageNameAt(12345678, "tsk"), "12345678.tsk");
  std::string now = makePackageName("tsk");
  ASSERT_EQ(now.size(), 12u);
  EXPECT_EQ(now.substr(8), ".tsk");
  EXPECT_EQ(now.find_first_not_of("0123456789"), 8u);
}

}  // namespace
