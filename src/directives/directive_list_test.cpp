/*
 * Checks that directives given as option text and as lines of a file become the same list entries,
 * and that doubtful input is refused for the right reason. The fixture owns one list and one
 * temporary file: readFile writes the given bytes there and has them parsed into the list, which
 * is not emptied first. Tables whose rows can add entries therefore free the list before each row.
 * A refused file leaves the entries of its earlier lines in the list, and the tests fix both that
 * count and the line at fault.
 */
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

// The count is asserted first, so expected[k] cannot run past its end. A failed ASSERT leaves only
// this helper, and the calling test goes on.
void expectEntries(const DirectiveList& directiveList, const std::vector<Expected>& expected) {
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
  // The error_code overload reports failure without throwing; tests that wrote no file come here
  // with an empty path_.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  DirectiveFileRead readFile(const std::string& content) {
    path_ = std::filesystem::temp_directory_path() /
            ("vk4820-directives-" +
             std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".txt");
    // Binary mode keeps CR and LF as given on Windows too. The unnamed stream is destroyed at the
    // end of this statement, so the file is flushed and closed before the reader opens it.
    std::ofstream(path_, std::ios::binary) << content;
    return readDirectiveFile(directiveList, path_.string().c_str());
  }

  DirectiveList directiveList;
  std::filesystem::path path_;
};

TEST_F(Directives, ParseTakesANumberOfDigitsAndWholeFlags) {
  // The number is copied as text, so 0070 keeps its zeros, while the flags 010 are read as decimal
  // 10 and not octal 8.
  struct Case {
    const char* text;
    const char* number;
    int32_t flags;
    char instruction;
  } cases[] = {
      {"/s=123:5", "123", 5, 's'},
      {"/r=123:0", "123", 0, 'r'},
      {"/u=0070:010", "0070", 10, 'u'},
      {"/s=12345678901:255", "12345678901", 255, 's'},
  };
  for (const Case& c : cases) {
    freeDirectiveList(directiveList);
    const DirectiveEntry* entry = parseDirective(directiveList, c.text);
    ASSERT_NE(entry, nullptr) << c.text;
    // The result points at the element inside the list. std::list does not move its elements, so
    // the pointer holds until that entry is removed.
    EXPECT_EQ(entry, &directiveList.entries.back()) << c.text;
    expectEntries(directiveList, {{c.number, c.flags, c.instruction}});
  }
}

TEST_F(Directives, ParseRefusesWhatWouldBeMisapplied) {
  // Three characters or fewer, or no colon, is malformed; after that the number is judged before
  // the flags. For 4294967297 the flags loop passes 4 and 42 and stops at 429, above 255, so the
  // 32-bit value cannot overflow.
  struct Case {
    const char* text;
    DirectiveError code;
  } cases[] = {
      {"", DirectiveError::malformed},
      {"/s=", DirectiveError::malformed},
      {"/s=123", DirectiveError::malformed},
      {"/u=:7", DirectiveError::badNumber},       // would go out with an empty number
      {"/s=12a34:5", DirectiveError::badNumber},  // would block subscriber 12
      {"/s= 12:5", DirectiveError::badNumber},
      {"/s=123456789012:1", DirectiveError::badNumber},
      {"/s=1234567890123456789:1", DirectiveError::badNumber},
      {"/r=123:abc", DirectiveError::badFlags},  // would clear every flag
      {"/r=123:", DirectiveError::badFlags},
      {"/s=12:3:4", DirectiveError::badFlags},
      {"/s=1:3x", DirectiveError::badFlags},
      {"/s=1: 3", DirectiveError::badFlags},
      {"/s=1:+3", DirectiveError::badFlags},
      {"/s=1:-3", DirectiveError::badFlags},
      {"/s=1:256", DirectiveError::badFlags},
      {"/s=1:4294967297", DirectiveError::badFlags},  // 1 once cut to 32 bits
  };
  for (const Case& c : cases) {
    DirectiveEntry entry;
    EXPECT_EQ(checkDirective(c.text, entry), c.code) << c.text;
    // parseDirective reports a refusal only as nullptr; the reason is visible through
    // checkDirective alone, so each text goes through both.
    EXPECT_EQ(parseDirective(directiveList, c.text), nullptr) << c.text;
  }
  EXPECT_EQ(directiveList.count(), 0);
}

TEST_F(Directives, EntriesKeepTheirOrderAndRemovalRelinks) {
  const DirectiveEntry* a = parseDirective(directiveList, "/s=1:1");
  const DirectiveEntry* b = parseDirective(directiveList, "/u=2:2");
  const DirectiveEntry* c = parseDirective(directiveList, "/r=3:3");
  expectEntries(directiveList, {{"1", 1, 's'}, {"2", 2, 'u'}, {"3", 3, 'r'}});
  // Erasing one std::list element leaves the others in place, so a and c stay usable. b is
  // dangling from here on and must not be passed again.
  EXPECT_EQ(removeDirective(directiveList, b), c);
  expectEntries(directiveList, {{"1", 1, 's'}, {"3", 3, 'r'}});
  EXPECT_EQ(removeDirective(directiveList, a), c);  // the new first
  EXPECT_EQ(removeDirective(directiveList, c), nullptr);
  EXPECT_EQ(directiveList.count(), 0);
  parseDirective(directiveList, "/s=4:4");
  parseDirective(directiveList, "/s=5:5");
  freeDirectiveList(directiveList);
  EXPECT_EQ(directiveList.count(), 0);
}

TEST_F(Directives, FileLinesGiveTheSameEntriesAsOptions) {
  // A file may say +3 although the option /s=1:+3 is refused: the line is first scanned to the
  // integer 3, and the text rebuilt for the check is /u=1:3.
  EXPECT_EQ(readFile("123 s 5\n"
                     "  456\t\tS\t7 trailing words\n"
                     "007 r 0\n"
                     "1 u +3")  // the last line needs no line end
                .added,
            4);
  // The option form of the file's first line, appended behind the four file entries; it must give
  // an equal entry.
  parseDirective(directiveList, "/s=123:5");
  expectEntries(
      directiveList,
      {{"123", 5, 's'}, {"456", 7, 'S'}, {"007", 0, 'r'}, {"1", 3, 'u'}, {"123", 5, 's'}});
}

TEST_F(Directives, FileLineEndsOfEverySystemAndAByteOrderMark) {
  // With a lone CR before "2 u 6" the reader looks one byte ahead, finds 2 and not LF, and hands
  // it back as the start of the next line. A file of nothing but the mark has no line at all, so
  // it gives no entry and no error.
  struct Case {
    std::string content;
    int32_t result;
  } cases[] = {
      {"\xEF\xBB\xBF"
       "1 s 5\n2 u 6\n",
       2},
      {"\xEF\xBB\xBF", 0},
      {"1 s 5\r\n2 u 6\r\n", 2},
      {"1 s 5\r2 u 6\r", 2},  // an old Mac editor: every line is read
      {"1 s 5\r2 u 6", 2},
      {"1 s 5\n2 u 6\r\n3 r 7\r", 3},
  };
  for (const Case& c : cases) {
    freeDirectiveList(directiveList);
    DirectiveFileRead read = readFile(c.content);
    EXPECT_EQ(read.error, DirectiveError::none) << c.content;
    EXPECT_EQ(read.added, c.result) << c.content;
    if (c.result == 0) continue;
    std::vector<Expected> expected = {{"1", 5, 's'}, {"2", 6, 'u'}, {"3", 7, 'r'}};
    // The rows share one list of three entries, cut to the count this row expects.
    expected.resize(static_cast<size_t>(c.result));
    expectEntries(directiveList, expected);
  }
}

TEST_F(Directives, FileFormatErrors) {
  // 5 + 121 characters make 126, the longest line allowed. The reader's piece holds 127: a line of
  // 126 leaves room to meet its line end, while one of 127 fills the piece and is too long even if
  // the file ends right there.
  std::string line126 = "1 s 5" + std::string(121, ' ');
  std::string line127 = line126 + " ";
  ASSERT_EQ(line126.size(), 126u);
  // The letter is judged before the rest of the line: "1 x" is fileBadLetter though its flags are
  // missing, while "1 su 5" has a valid letter and is fileBadLine. "12:34 s 5" is rebuilt as
  // /s=12:34:5, whose flags 34:5 are refused. The last row is UTF-16 text; its explicit length of
  // 14 keeps the NULs, and the first of them ends the scan right after the word.
  struct Case {
    std::string content;
    DirectiveError error;
    int32_t badLine;
    size_t added;
  } cases[] = {
      {"", DirectiveError::none, 0, 0},
      {line126 + "\n2 u 6\n", DirectiveError::none, 0, 2},
      // Longer than the reader's buffer: the file is refused at that line,
      // before any part of the line is taken.
      {line127 + "\n2 u 6\n", DirectiveError::fileLongLine, 1, 0},
      {line127 + "\r\n2 u 6\r\n", DirectiveError::fileLongLine, 1, 0},
      {line127, DirectiveError::fileLongLine, 1, 0},
      {"1 s 5\n2 u 6\n" + line127 + "\n", DirectiveError::fileLongLine, 3, 2},
      {"1 s 5\n\n2 u 6\n", DirectiveError::fileBadLine, 2, 1},
      {"1 s 5\r\r2 u 6\r", DirectiveError::fileBadLine, 2, 1},
      {"1 s 5\n\n", DirectiveError::fileBadLine, 2, 1},
      {"1 s 5\n   \n", DirectiveError::fileBadLine, 2, 1},
      {"1 su 5\n", DirectiveError::fileBadLine, 1, 0},
      {"1 s\n", DirectiveError::fileBadLine, 1, 0},
      {"1 s x\n", DirectiveError::fileBadLine, 1, 0},
      {"1 s 5x\n", DirectiveError::fileBadLine, 1, 0},
      // Only s, u and r, in either case: a Cyrillic letter (CP1251 and
      // UTF-8 bytes), another Latin one or a digit refuses the file.
      {"1 S 5\n2 U 6\n3 R 7\n", DirectiveError::none, 0, 3},
      {"1 s 5\n2345678 \xF1 3\n", DirectiveError::fileBadLetter, 2, 1},
      {"2345678 \xD1\x81 3\n", DirectiveError::fileBadLetter, 1, 0},
      {"2345678 \xD1\x81\n", DirectiveError::fileBadLetter, 1, 0},
      {"1 s 5\n2 u 6\n2345679 b 1\n", DirectiveError::fileBadLetter, 3, 2},
      {"2345679 7 1\n", DirectiveError::fileBadLetter, 1, 0},
      {"1 x\n", DirectiveError::fileBadLetter, 1, 0},
      {"1 s 5\n123456789012 s 5\n", DirectiveError::fileBadValue, 2, 1},
      {"12345678901 s 5\n", DirectiveError::none, 0, 1},
      {"1 s 5\n:7 u 1\n", DirectiveError::fileBadValue, 2, 1},  // an empty number
      {"12:34 s 5\n", DirectiveError::fileBadValue, 1, 0},      // flags 34 or 5?
      {"9x9 r 2\n", DirectiveError::fileBadValue, 1, 0},
      {"1 r -2\n", DirectiveError::fileBadValue, 1, 0},
      {"1 r 256\n", DirectiveError::fileBadValue, 1, 0},
      {"1 s 5\n\xEF\xBB\xBF"
       "2 u 6\n",
       DirectiveError::fileBadValue, 2, 1},  // a mark inside
      {std::string("\xFF\xFE"
                   "1\0 \0s\0 \0"
                   "5\0\n\0",
                   14),
       DirectiveError::fileBadLine, 1, 0},
  };
  for (const Case& c : cases) {
    freeDirectiveList(directiveList);
    DirectiveFileRead read = readFile(c.content);
    EXPECT_EQ(read.error, c.error) << c.content;
    EXPECT_EQ(read.badLine, c.badLine) << c.content;
    EXPECT_EQ(read.added, static_cast<int32_t>(c.added)) << c.content;
    // A refusal does not roll back: the list must hold just as many entries as added reports.
    EXPECT_EQ(directiveList.count(), static_cast<int32_t>(c.added)) << c.content;
  }
}

TEST_F(Directives, ACommentBeyondTheBufferNeverBecomesADirective) {
  // 11 + 116 characters make 127, so the first piece ends just before 9999999. If the reader went
  // on from there, the next piece would scan as a directive of its own: number 9999999, letter r,
  // flags 0.
  std::string line = "2345678 s 3" + std::string(116, ' ') + "9999999 r 0 comment\n";
  DirectiveFileRead read = readFile(line);
  EXPECT_EQ(read.error, DirectiveError::fileLongLine);
  EXPECT_EQ(read.badLine, 1);
  expectEntries(directiveList, {});
}

TEST_F(Directives, UnreadableFileIsRefused) {
  EXPECT_EQ(readDirectiveFile(directiveList, "/nonexistent/vk4820/directives.txt").error,
            DirectiveError::fileUnreadable);
  // A directory gives the same error whether the open already fails or only the read does, which
  // ferror shows after the loop.
  EXPECT_EQ(
      readDirectiveFile(directiveList, std::filesystem::temp_directory_path().string().c_str())
          .error,
      DirectiveError::fileUnreadable);
}

}  // namespace
