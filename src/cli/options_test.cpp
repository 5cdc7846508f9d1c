/*
 * Checks the option scan by feeding it tails and reading back the fields it set and keepParsing,
 * which turns false once a word is refused. The helper scan gives each tail fresh options and its
 * own directive list, and serves the tests that look at the options alone. The last test calls
 * scanOptions directly, because it needs a list that outlives one scan and the console text that
 * was printed. The console's quiet state lives outside the options, so it has to be cleared after
 * a scan that may have set it.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/log.h"
#include "base/run_options.h"
#include "directives/directive_list.h"

namespace {

// A scan from fresh options, quiet so the usage text stays off the test log.
RunOptions scan(const std::string& tail) {
  RunOptions options;
  DirectiveList directives;
  setConsoleQuiet(true);
  scanOptions(tail, options, directives);
  // Needed even without the call above: a "/q" in the tail silences the console too, and that
  // would carry over into later tests.
  setConsoleQuiet(false);
  return options;
}

// The scan looks for the path on disk, so the cases need a directory that exists. TMPDIR, where
// set, must name one without quotes in it, since the cases paste it between quotes.
std::string existingDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp ? tmp : "/tmp";
}

}  // namespace

TEST(TrimSpaces, CutsOnlyTrailingSpacesAndSkipsLeadingOnes) {
  struct Case {
    const char* in;
    const char* trimmed;
    size_t first;
  } cases[] = {
      {"", "", 0},        {"   ", "", 0},
      {"abc", "abc", 0},  {"  abc  ", "  abc", 2},
      {"a b ", "a b", 0}, {"\tabc\t ", "\tabc\t", 0},  // tabs are not spaces
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    // Cuts text in place, so the call has to come before text is compared.
    size_t first = trimSpaces(text);
    EXPECT_EQ(text, c.trimmed) << '"' << c.in << '"';
    EXPECT_EQ(first, c.first) << '"' << c.in << '"';
  }
}

TEST(OptionScan, PathOptionsTakeTheQuotedValue) {
  std::string dir = existingDir();
  // The limit counts letters, as the message says: a Cyrillic one is two bytes.
  std::string letters258;
  // These 258 letters take 516 bytes. With one slash in front the path has 259 letters and is
  // stored; with two it has 260 and is not. The two rows hold the limit from both sides, and a
  // count of bytes would refuse both.
  for (int i = 0; i < 258; ++i) letters258 += "ж";
  struct Case {
    std::string tail;
    char mode;
    std::string dataDir;
    bool keepParsing;
  } cases[] = {
      {"/a='" + dir + "'", 'a', dir, true},
      {"/L=\"" + dir + "\"", 'l', dir, true},
      {"/v=' " + dir + " '", 'v', dir, true},
      {"/e='" + dir + "'xyz", 'e', dir, true},
      {"/a='" + dir + "' /v='" + dir + "'", 'v', dir, true},
      {"hello /a='" + dir + "'", 'a', dir, true},
      {"/a=" + dir, 0, "", false},                           // no quotes: usage only
      {"/a='" + dir, 0, "", true},                           // quote never closed: never handled
      {"/a='/no/such/dir'", 'a', "/no/such/dir", false},     // kept, but refused
      {"/a='" + std::string(260, 'x') + "'", 0, "", false},  // longer than its field
      {"/a='/" + letters258 + "'", 'a', "/" + letters258, false},  // 259 letters: kept, refused
      {"/a='//" + letters258 + "'", 0, "", false},                 // 260 letters
  };
  for (const Case& c : cases) {
    RunOptions o = scan(c.tail);
    EXPECT_EQ(o.mode, c.mode) << c.tail;
    // An unset directory and an empty one compare alike here; the mode of 0 marks the rows where
    // nothing was stored.
    EXPECT_EQ(o.dataDir.value_or(""), c.dataDir) << c.tail;
    EXPECT_EQ(o.keepParsing, c.keepParsing) << c.tail;
  }
}

TEST(OptionScan, ValuesAndSwitches) {
  struct Case {
    const char* tail;
    bool accepted;
  } cases[] = {
      {"/m=24", true},        {"/m=12abc", true},    {"/m=0", false},   {"/m=25", false},
      {"/m", false},          {"/b=1", true},        {"/c=ansi", true}, {"/C=O", true},
      {"/c=x", false},        {"/c=", false},        {"/d=csv", true},  {"/d=s", true},
      {"/d=x", false},        {"/k=-2", true},       {"/k=0x10", true}, {"/k=x", false},
      {"/k=", false},         {"/q", true},          {"/Q", true},      {"/q=1", false},
      {"/qq", false},         {"/h", true},          {"/hx", false},    {"/x", false},
      {"/g", false},          {"/t", false},         {"/", false},      {"/5", false},
      {"/q\t/p", false},  // a tab does not separate options
      {"word another", true}, {"  /q   /p  ", true},
  };
  // "/q\t/p" is one word of five characters, while a toggle takes exactly two. "word another"
  // passes because words without a slash are skipped.
  for (const Case& c : cases) EXPECT_EQ(scan(c.tail).keepParsing, c.accepted) << c.tail;

  // "/n" is the one toggle whose row stores false, so its field is checked the other way round.
  RunOptions o = scan("/m=12abc /b=7 /c=ansi /d=csv /k=010 /h /i /j /n /o /p");
  EXPECT_EQ(o.lengthA, 12);
  EXPECT_EQ(o.lengthB, 7);
  EXPECT_EQ(o.encoding, 'a');
  EXPECT_EQ(o.delimiter, 'c');
  EXPECT_EQ(o.detailLevel, 8);  // %i reads a leading 0 as octal
  EXPECT_TRUE(o.timePostfix && o.idPrefix && o.uniquePostfix && o.overwrite && o.passiveFtp);
  EXPECT_FALSE(o.deleteTemp);
}

TEST(OptionScan, StopsAtTheFirstRefusedOption) {
  // "/p" is stored before "/x" is refused, and the words behind "/x" are never read.
  RunOptions o = scan("/p /x /o /q");
  EXPECT_TRUE(o.passiveFtp);
  EXPECT_FALSE(o.overwrite);
  EXPECT_FALSE(o.keepParsing);
}

TEST(OptionScan, DirectivesGoToTheListHandedAndQuietHoldsFromTheNextWord) {
  DirectiveList first;
  RunOptions a;
  LogCapture log;
  scanOptions("/s=1:1 /u=22:3", a, first);
  EXPECT_TRUE(a.keepParsing);
  EXPECT_EQ(first.count(), 2);
  // A directive file after directives is refused; a fresh list knows none of them.
  RunOptions b;
  // The options are fresh but the list still holds two directives: the refusal comes from the list
  // handed in.
  scanOptions("/f='" + existingDir() + "'", b, first);
  EXPECT_FALSE(b.keepParsing);
  DirectiveList second;
  RunOptions c;
  scanOptions("/f='" + existingDir() + "'", c, second);
  EXPECT_TRUE(c.keepParsing);
  EXPECT_EQ(second.count(), 0);
  // Takes out what the refused scan printed, so the cases below see only their own text.
  log.take();

  struct Case {
    const char* tail;
    bool printed;
  } cases[] = {{"/zz", true}, {"/q /zz", false}, {"/zz /q", true}};
  for (const Case& q : cases) {
    RunOptions o;
    DirectiveList d;
    scanOptions(q.tail, o, d);
    // Two of the tails hold "/q"; where it was read, the next case would otherwise start silenced.
    setConsoleQuiet(false);
    EXPECT_FALSE(o.keepParsing) << q.tail;
    // In "/zz /q" the text is out before "/q" could be read; in "/q /zz" the console is already
    // quiet when "/zz" is refused.
    EXPECT_EQ(log.take().find("Неверные параметры командной строки!") != std::string::npos,
              q.printed)
        << q.tail;
  }
}
