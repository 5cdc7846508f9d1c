#include "directives/directive_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Expected {
  const char* number;
  int32_t flags;
  char instruction;
};

void expectEntries(const std::vector<Expected>& expected) {
  ASSERT_EQ(directiveList.count(), static_cast<int32_t>(expected.size()));
  size_t k = 0;
  for (const DirectiveEntry& entry : directiveList.entries) {
    EXPECT_STREQ(entry.number, expected[k].number) << "entry " << k;
    EXPECT_EQ(entry.flags, expected[k].flags) << "entry " << k;
    EXPECT_EQ(entry.instruction, expected[k].instruction) << "entry " << k;
    ++k;
  }
}

class Directives : public ::testing::Test {
 protected:
  void SetUp() override { freeDirectiveList(); }
  void TearDown() override {
    freeDirectiveList();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  int32_t readFile(const std::string& content) {
    path_ = std::filesystem::temp_directory_path() /
            ("vk4820-directives-" +
             std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".txt");
    std::ofstream(path_, std::ios::binary) << content;
    return readDirectiveFile(path_.string().c_str());
  }

  std::filesystem::path path_;
};

TEST_F(Directives, ParseTakesLeadingDigitsAndFlagsAfterTheFirstColon) {
  struct Case {
    const char* text;
    const char* number;
    int32_t flags;
    char instruction;
  } cases[] = {
      {"/s=123:5", "123", 5, 's'},
      {"/r=123:", "123", 0, 'r'},
      {"/u=:7", "", 7, 'u'},
      {"/s=12a34:5", "12", 5, 's'},
      {"/s=12:3:4", "12", 3, 's'},
      {"/s=1:  -3x", "1", -3, 's'},
      {"/s=1:abc", "1", 0, 's'},
      {"/s=12345678901:255", "12345678901", 255, 's'},
      {"/s=1:99999999999", "1", 2147483647, 's'},
      {"/s=1:-99999999999", "1", -2147483647 - 1, 's'},
  };
  for (const Case& c : cases) {
    freeDirectiveList();
    const DirectiveEntry* entry = parseDirective(c.text);
    ASSERT_NE(entry, nullptr) << c.text;
    EXPECT_EQ(entry, &directiveList.entries.back()) << c.text;
    expectEntries({{c.number, c.flags, c.instruction}});
  }
}

TEST_F(Directives, ParseRefusesWithoutColonValueOrWithTooLongNumber) {
  for (const char* text : {"", "/s=", "/s=123", "/s=123456789012:1", "/s=1234567890123456789:1"}) {
    EXPECT_EQ(parseDirective(text), nullptr) << text;
  }
  EXPECT_EQ(directiveList.count(), 0);
}

TEST_F(Directives, EntriesKeepTheirOrderAndRemovalRelinks) {
  const DirectiveEntry* a = parseDirective("/s=1:1");
  const DirectiveEntry* b = parseDirective("/u=2:2");
  const DirectiveEntry* c = parseDirective("/r=3:3");
  expectEntries({{"1", 1, 's'}, {"2", 2, 'u'}, {"3", 3, 'r'}});
  EXPECT_EQ(removeDirective(b), c);
  expectEntries({{"1", 1, 's'}, {"3", 3, 'r'}});
  EXPECT_EQ(removeDirective(a), c);  // the new first
  EXPECT_EQ(removeDirective(c), nullptr);
  EXPECT_EQ(directiveList.count(), 0);
  parseDirective("/s=4:4");
  parseDirective("/s=5:5");
  freeDirectiveList();
  EXPECT_EQ(directiveList.count(), 0);
}

TEST_F(Directives, FileLinesGiveTheSameEntriesAsOptions) {
  EXPECT_EQ(readFile("123 s 5\n"
                     "  456\t\tS\t7 trailing words\n"
                     "12:34 s 5\n"
                     "9x9 r -2\n"
                     "1 u +3"),  // the last line needs no line end
            5);
  parseDirective("/s=123:5");
  expectEntries({{"123", 5, 's'},
                 {"456", 7, 'S'},
                 {"12", 34, 's'},
                 {"9", -2, 'r'},
                 {"1", 3, 'u'},
                 {"123", 5, 's'}});
}

TEST_F(Directives, FileFormatErrors) {
  std::string line126 = "1 s 5" + std::string(121, ' ');
  std::string line127 = line126 + " ";
  ASSERT_EQ(line126.size(), 126u);
  struct Case {
    std::string content;
    int32_t result;
    size_t added;
  } cases[] = {
      {"", 0, 0},
      {line126 + "\n2 u 6\n", 2, 2},
      {line127 + "\n2 u 6\n", -3, 1},  // its line end alone is the next piece
      {"1 s 5\n\n2 u 6\n", -3, 1},
      {"1 s 5\n\n", -3, 1},
      {"1 s 5\n   \n", -3, 1},
      {"1 su 5\n", -3, 0},
      {"1 s\n", -3, 0},
      {"1 s x\n", -3, 0},
      {"123456789012 s 5\n", -3, 0},
      {"12345678901 s 5\n", 1, 1},
  };
  for (const Case& c : cases) {
    freeDirectiveList();
    EXPECT_EQ(readFile(c.content), c.result) << c.content;
    EXPECT_EQ(directiveList.count(), static_cast<int32_t>(c.added)) << c.content;
  }
}

TEST_F(Directives, LongLineIsReadInPieces) {
  // 127 characters make the first piece; the rest is parsed as a line of its own.
  std::string line = "1 s 5" + std::string(122, ' ') + "2 u 6\n";
  EXPECT_EQ(readFile(line), 2);
  expectEntries({{"1", 5, 's'}, {"2", 6, 'u'}});
}

TEST_F(Directives, UnreadableFileIsRefused) {
  EXPECT_EQ(readDirectiveFile("/nonexistent/vk4820/directives.txt"), -1);
  EXPECT_EQ(readDirectiveFile(std::filesystem::temp_directory_path().string().c_str()), -1);
}

}  // namespace
