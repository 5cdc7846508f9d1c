/*
 * Writes real packages into a temporary directory, unpacks them again and compares the bytes, then
 * checks how names are chosen when some are taken. The fixture gives each test its own directory
 * and an empty directive list, which the tests fill through parseDirective. The lower tests go
 * through writePackageFile with a full path, while the naming tests call writeDirectivePackage,
 * whose default writer uses the current directory, so one of them has to change it for a while.
 */
#include "directives/package.h"

#include "base/log.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "calldata/test_support.h"

using testsupport::gunzipFile;

namespace {

namespace fs = std::filesystem;

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vk4820-package-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The overload with an error code does not throw on a failed removal, so cleaning up cannot
    // fail a test that passed.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  DirectiveList directiveList;
  fs::path dir_;
};

TEST_F(Package, ThreeEntriesPackInListOrder) {
  ASSERT_NE(parseDirective(directiveList, "/s=12345678901:5"), nullptr);
  ASSERT_NE(parseDirective(directiveList, "/u=7:254"), nullptr);
  ASSERT_NE(parseDirective(directiveList, "/r=42:255"), nullptr);
  int32_t size = 0;
  fs::path path = dir_ / "a.tsk";
  ASSERT_EQ(writePackageFile(path.string(), directiveList, size), 0);
  // Four bytes of count and three entries of 17 make 55; this is the unpacked size, not that of
  // the file on disk.
  EXPECT_EQ(size, 55);
  // The first entry fills bytes 4 to 20: eleven digits and a zero byte for the number, 5 as four
  // little-endian bytes, then 's'. The next ones start at 21 and 38.
  const unsigned char expected[55] = {
      3,   0,   0,   0, '1', '2', '3', '4', '5', '6', '7', '8', '9',  '0', '1',  0, 5,   0, 0,
      0,   's', '7', 0, 0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0xFE, 0, 0,   0, 'u',
      '4', '2', 0,   0, 0,   0,   0,   0,   0,   0,   0,   0,   0xFF, 0,   0,    0, 'r',
  };
  EXPECT_EQ(gunzipFile(path), std::vector<unsigned char>(expected, expected + sizeof expected));
}

TEST_F(Package, EmptyListHoldsOnlyTheCount) {
  // Starts at a value no package can have, so the 4 below must come from the call.
  int32_t size = -1;
  fs::path path = dir_ / "b.tsk";
  ASSERT_EQ(writePackageFile(path.string(), directiveList, size), 0);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(gunzipFile(path), std::vector<unsigned char>(4, 0));
}

TEST_F(Package, FailedCreationLeavesNoFileAndNothingIsWrittenThroughALink) {
  parseDirective(directiveList, "/s=1:1");
  int32_t size = 0;
  // Creation fails here for a reason other than an existing name, so the code differs from
  // kPackageNameTaken and trying another name would not help.
  EXPECT_EQ(writePackageFile((dir_ / "missing" / "c.tsk").string(), directiveList, size),
            Z_STREAM_ERROR);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // Whatever stands at the name stays as it is: a file, a link, a dangling link.
  fs::path outside = dir_ / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, dir_ / "d.tsk");
  // A check that follows links would find nothing at this name, yet it must count as taken, or the
  // package would appear at the link's target.
  fs::create_symlink(dir_ / "nowhere.txt", dir_ / "e.tsk");
  fs::copy_file(outside, dir_ / "f.tsk");
  for (const char* name : {"d.tsk", "e.tsk", "f.tsk"}) {
    EXPECT_EQ(writePackageFile((dir_ / name).string(), directiveList, size), kPackageNameTaken)
        << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.txt"));
  std::ifstream in(outside);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
  // Still the four bytes of "keep", so the existing file was neither truncated nor replaced.
  EXPECT_EQ(fs::file_size(dir_ / "f.tsk"), 4u);
}

// In the current directory: the next name that is neither taken on the
// exchange nor by anything here.
TEST_F(Package, TakesTheNextFreeName) {
  // The destructor also runs when an ASSERT leaves the test early, and it restores the directory
  // before TearDown removes the one in use.
  struct CurrentDirectory {
    explicit CurrentDirectory(const fs::path& to) : before(fs::current_path()) {
      fs::current_path(to);
    }
    ~CurrentDirectory() { fs::current_path(before); }
    fs::path before;
  } inDir(dir_);
  parseDirective(directiveList, "/s=1:1");
  int64_t now = static_cast<int64_t>(time(nullptr));
  std::set<std::string> remote;
  // The writer reads the clock again later, so a span of seconds is blocked; if it starts a few
  // seconds after now, it still ends at now + 9.
  for (int64_t t = now - 5; t <= now + 5; ++t) remote.insert(packageNameAt(t, "tsk"));
  remote.insert(packageNameAt(now + 6, "tsk"));
  fs::create_symlink(dir_ / "nowhere", packageNameAt(now + 7, "tsk"));
  // A directory blocks a name just as a file does: the writer reports it taken and the loop moves
  // on.
  fs::create_directory(packageNameAt(now + 8, "tsk"));
  LogCapture log;
  std::optional<std::string> name = writeDirectivePackage(
      directiveList, [&](const std::string& n) { return remote.count(n) > 0; });
  ASSERT_TRUE(name.has_value()) << log.take();
  EXPECT_EQ(*name, packageNameAt(now + 9, "tsk"));
  // One entry: 4 + 17 = 21 bytes, the size the log line must show as well.
  EXPECT_EQ(gunzipFile(dir_ / *name).size(), 21u);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_NE(log.take().find("-> Ок -> '" + *name + "', размер 21б\n"), std::string::npos);
}

TEST_F(Package, NoFreeNameCreatesNothing) {
  LogCapture log;
  // With every name refused the writer is never called, and the code stays at its starting value,
  // -101.
  EXPECT_FALSE(
      writeDirectivePackage(directiveList, [](const std::string&) { return true; }).has_value());
  EXPECT_NE(log.take().find(" -> Ошибка -> '-101': нет свободного имени файла\n"),
            std::string::npos);
}

TEST(PackageName, LastEightDigitsOfTheTime) {
  // Ten digits lose their first two, so names recur and cannot tell which package is older.
  EXPECT_EQ(packageNameAt(1734400000, "tsk"), "34400000.tsk");
  EXPECT_EQ(packageNameAt(1834400000, "tsk"), "34400000.tsk");  // 100 000 000 s later
  EXPECT_EQ(packageNameAt(12345678, "tsk"), "12345678.tsk");
}

}  // namespace
