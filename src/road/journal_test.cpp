#include "road/journal.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/run_options.h"
#include "base/test_stop.h"
#include "calldata/convert.h"
#include "calldata/test_support.h"
#include "platform/files.h"
#include "road/journal_records.h"
#include "road/local_directory.h"
#include "road/steps.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const uint32_t kJan15 = 1705308864;  // 2024-01-15 11:54:24 MSK

// A call-data file of count calls spread over three days.
Bytes callFile(uint32_t count, uint32_t seed) {
  std::vector<Bytes> records;
  for (uint32_t i = 0; i < count; ++i) {
    RecordFields s;
    s.time = kJan15 + i * (3 * 86400 / count) + seed;
    s.duration1Ms = 1000 * (i + seed);
    records.push_back(record(s));
  }
  return gzipBytes(content(records));
}

std::map<std::string, std::string> dayFiles(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".txt") out[e.path().filename().string()] = readFile(e.path());
  }
  return out;
}

void appendBytes(const fs::path& p, const std::string& bytes) {
  std::string old = readFile(p);
  Bytes all(old.begin(), old.end());
  all.insert(all.end(), bytes.begin(), bytes.end());
  writeFile(p, all);
}

std::string journalPath(const fs::path& dir) { return (dir / Journal::kFileName).string(); }

// The appends about to go to these day files, bytes each.
std::vector<DayAppend> appendsOf(std::initializer_list<std::string> paths, uint64_t bytes = 100) {
  std::vector<DayAppend> appends;
  for (const std::string& path : paths) appends.push_back(DayAppend{path, bytes});
  return appends;
}

// An entry whose copy has come: the state the appends begin from.
JournalEntry* fetched(Journal& j, const std::string& name, uint64_t size = 1,
                      const std::string& listedTime = std::string()) {
  JournalEntry* e = j.recordTaken(name, 'a', size, listedTime);
  return e != nullptr && j.recordLocal(*e, 1, 2) ? e : nullptr;
}

bool takeBackInterrupted(Journal& j) {
  FilesTally tally;
  return roadsteps::takeBackInterrupted(j, tally);
}
std::string journalPath(const TempDir& dir) { return journalPath(dir.path()); }

}  // namespace

TEST(Journal, RecordsSurviveAReopenAndCompactionKeepsOnlyUnfinishedWork) {
  TempDir dir;
  LogCapture console;
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.path().string()));
    EXPECT_FALSE(fs::exists(journalPath(dir)));  // nothing guarded, nothing written
    ASSERT_TRUE(j.recordTaken("a.d01", 'a', 1234, "Jan 15 08:54"));
    ASSERT_TRUE(j.recordLocal(*j.find("a.d01"), 0xDEADBEEF, 7900));
    writeFile(dir.path() / "20240115.txt", Bytes{'x', '\r', '\n'});
    ASSERT_TRUE(
        j.recordAppending(*j.find("a.d01"), appendsOf({(dir.path() / "20240115.txt").string(),
                                                       (dir.path() / "20240116.txt").string()})));
    ASSERT_TRUE(j.recordTaken("b.d01", 'v', 99, ""));
    ASSERT_TRUE(j.recordFinished(*j.find("b.d01")));
  }
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  ASSERT_EQ(j.unfinished().size(), 1u);
  const JournalEntry& a = *j.find("a.d01");
  EXPECT_EQ(a.mode, 'a');
  EXPECT_EQ(a.listedSize, 1234u);
  EXPECT_EQ(a.listedTime, "Jan 15 08:54");
  EXPECT_EQ(a.crc, 0xDEADBEEFu);
  EXPECT_EQ(a.length, 7900u);
  ASSERT_EQ(a.days.size(), 2u);
  EXPECT_EQ(a.days[0].name, "20240115.txt");
  EXPECT_TRUE(a.days[0].existed);
  EXPECT_EQ(a.days[0].size, 3u);
  EXPECT_FALSE(a.days[1].existed);
  EXPECT_GE(a.days[0].after, 103u);  // the appends' bytes announced, and some ahead
  EXPECT_EQ(a.state, RoadState::appending);
  EXPECT_EQ(j.find("b.d01"), nullptr);

  ASSERT_TRUE(j.compact());
  std::string compacted = readFile(journalPath(dir));
  EXPECT_EQ(compacted.find("b.d01"), std::string::npos);
  Journal again;
  ASSERT_TRUE(again.open(dir.path().string()));
  ASSERT_NE(again.find("a.d01"), nullptr);
  EXPECT_EQ(again.find("a.d01")->days.size(), 2u);

  // Finished work leaves no journal behind at all.
  ASSERT_TRUE(again.recordDurable(*again.find("a.d01")));
  ASSERT_TRUE(again.recordFinished(*again.find("a.d01")));
  ASSERT_TRUE(again.compact());
  EXPECT_FALSE(fs::exists(journalPath(dir)));
}

// Entries this copy made under the identity of its address and user, before
// it had one of its own, are its own; once the journal is rewritten they
// carry its identity. Another exchange's entry of the same name stays that
// exchange's.
TEST(Journal, EntriesOfTheFormerIdentityAreTakenOverAndRewritten) {
  TempDir dir;
  LogCapture console;
  const std::string dataDir = dir.path().string();
  for (const char* exchange : {"former0000000000", "other00000000000"}) {
    Journal j;
    ASSERT_TRUE(j.open(dataDir, exchange));
    ASSERT_TRUE(j.recordTaken("a.d01", 'a', 10, ""));
    ASSERT_TRUE(j.recordLocal(*j.find("a.d01"), 1, 2));
    ASSERT_TRUE(j.recordDurable(*j.find("a.d01")));
  }
  {
    Journal j;
    ASSERT_TRUE(j.open(dataDir, "own0000000000000", "former0000000000"));
    ASSERT_EQ(j.unfinished().size(), 2u);
    JournalEntry* ours = j.find("a.d01");
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->state, RoadState::durable);
    EXPECT_EQ(ours->exchange, "own0000000000000");
    int mine = 0;
    for (JournalEntry* e : j.unfinished()) mine += j.ours(*e);
    EXPECT_EQ(mine, 1);
    ASSERT_TRUE(j.compact());
  }
  Journal former;
  ASSERT_TRUE(former.open(dataDir, "former0000000000"));
  EXPECT_EQ(former.find("a.d01"), nullptr);
  Journal own;
  ASSERT_TRUE(own.open(dataDir, "own0000000000000"));
  ASSERT_NE(own.find("a.d01"), nullptr);
  EXPECT_EQ(own.find("a.d01")->state, RoadState::durable);
  Journal other;
  ASSERT_TRUE(other.open(dataDir, "other00000000000"));
  ASSERT_NE(other.find("a.d01"), nullptr);
}

// A file changed on the exchange after its conversion: what it converted is
// remembered through reopens and compactions, also while the name is taken
// again and that take ends without a conversion, until a later entry of the
// name is durable (which then remembers every record).
TEST(Journal, WhatAChangedFileConvertedIsKeptUntilALaterTakeOfItIsDurable) {
  TempDir dir;
  LogCapture console;
  auto reopened = [&dir](Journal& j) {
    ASSERT_TRUE(j.compact());
    ASSERT_TRUE(j.open(dir.path().string()));
  };
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  JournalEntry* first = fetched(j, "a.d01");
  ASSERT_TRUE(first && j.recordDurable(*first, ConvertedBefore{5, 0xABCDEF01}));
  ASSERT_TRUE(j.recordChanged(*first));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    reopened(j);
    const JournalEntry* changed = j.changedEntry("a.d01");
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->state, RoadState::changed);
    EXPECT_EQ(changed->converted.records, 5u);
    EXPECT_EQ(changed->converted.crc, 0xABCDEF01u);
    // Taken again, and given back before anything was converted.
    JournalEntry* again = j.recordTaken("a.d01", 'a', 9, "", changed->converted);
    ASSERT_NE(again, nullptr);
    reopened(j);
    ASSERT_NE(j.find("a.d01"), nullptr);
    EXPECT_EQ(j.find("a.d01")->before.records, 5u);
    EXPECT_EQ(j.find("a.d01")->before.crc, 0xABCDEF01u);
    ASSERT_TRUE(j.recordFinished(*j.find("a.d01")));
  }
  JournalEntry* later = j.recordTaken("a.d01", 'a', 9, "", j.changedEntry("a.d01")->converted);
  ASSERT_TRUE(later && j.recordLocal(*later, 1, 2));
  reopened(j);
  ASSERT_NE(j.changedEntry("a.d01"), nullptr);
  ASSERT_TRUE(j.recordDurable(*j.find("a.d01"), ConvertedBefore{8, 0x12345678}));
  EXPECT_EQ(j.changedEntry("a.d01"), nullptr);
  reopened(j);
  EXPECT_EQ(j.changedEntry("a.d01"), nullptr);
  ASSERT_EQ(j.unfinished().size(), 1u);
  EXPECT_EQ(j.find("a.d01")->state, RoadState::durable);
  EXPECT_EQ(j.find("a.d01")->converted.records, 8u);
  // Changed no more and gone from the exchange: nothing is left.
  ASSERT_TRUE(j.recordChanged(*j.find("a.d01")));
  ASSERT_TRUE(j.recordFinished(*j.find("a.d01")));
  ASSERT_TRUE(j.compact());
  EXPECT_FALSE(fs::exists(journalPath(dir)));
}

TEST(Journal, NamesWithTabsLineEndsAndPercentsStayWhole) {
  TempDir dir;
  LogCapture console;
  const std::string name = "a\tb\n50%.dat";
  fs::path day = dir.path() / "x\ty%.txt";
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.path().string()));
    JournalEntry* e = j.beginLocalFile(name);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(j.recordAppending(*e, appendsOf({day.string()})));
  }
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  ASSERT_EQ(j.unfinished().size(), 1u);
  const JournalEntry* e = j.find(name);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->days.size(), 1u);
  EXPECT_EQ(e->days[0].name, "x\ty%.txt");
  EXPECT_FALSE(e->days[0].existed);
  EXPECT_EQ(console.take(), "");  // no damage seen
}

TEST(Journal, CutBackRestoresTheRecordedSizesAndRemovesFilesTheAppendsMade) {
  TempDir dir;
  LogCapture console;
  fs::path old = dir.path() / "20240115.txt";
  fs::path made = dir.path() / "20240116.txt";
  writeFile(old, Bytes{'a', '\r', '\n'});
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  JournalEntry& e = *fetched(j, "a.d01");
  ASSERT_TRUE(j.recordAppending(e, appendsOf({old.string(), made.string()}, 20)));
  appendBytes(old, "b\r\nhalf a li");
  writeFile(made, Bytes{'c', '\r', '\n'});
  ASSERT_EQ(j.cutBack(e), CutBack::done);
  EXPECT_EQ(readFile(old), "a\r\n");
  EXPECT_FALSE(fs::exists(made));
  ASSERT_EQ(j.cutBack(e), CutBack::done);  // again: nothing more to do
  EXPECT_EQ(readFile(old), "a\r\n");
}

// A take-back cuts only its own file's lines: a day file longer than the
// file's appends can have made it holds lines of files after it (a journal
// that lost records), and is not cut at all.
TEST(Journal, ADayFileLongerThanItsAppendsIsNeverCut) {
  TempDir dir;
  LogCapture console;
  fs::path day = dir.path() / "20240115.txt";
  writeFile(day, Bytes{'a', '\r', '\n'});
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  JournalEntry& e = *fetched(j, "a.d01");
  JournalBatch batch(j);  // a group's sizes are exact
  ASSERT_TRUE(j.recordAppending(e, appendsOf({day.string()}, 5)));
  ASSERT_TRUE(batch.commit());
  appendBytes(day, "bbb\r\nlater's\r\n");
  EXPECT_EQ(j.cutBack(e), CutBack::laterLines);
  EXPECT_EQ(readFile(day), "a\r\nbbb\r\nlater's\r\n");
  EXPECT_FALSE(takeBackInterrupted(j));
}

TEST(Journal, AHalfLineAtTheEndOfADayFileIsCutBeforeTheAppends) {
  TempDir dir;
  LogCapture console;
  fs::path day = dir.path() / "20240115.txt";
  appendBytes(day, "whole\r\n00:31:37 7787752     65A59B81 5251");
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  ASSERT_TRUE(fetched(j, "a.d01"));
  ASSERT_TRUE(j.recordAppending(*j.find("a.d01"), appendsOf({day.string()})));
  EXPECT_EQ(readFile(day), "whole\r\n");
  EXPECT_EQ(j.find("a.d01")->days[0].size, 7u);
  EXPECT_NE(withoutStamps(console.take()).find("отрезана неполная строка (34 байт)"),
            std::string::npos);
}

TEST(Journal, AHalfLineLongerThanTheFirstLookIsCutWhole) {
  TempDir dir;
  LogCapture console;
  fs::path day = dir.path() / "20240115.txt";
  appendBytes(day, "whole\r\n" + std::string(5000, '7'));
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  ASSERT_TRUE(fetched(j, "a.d01"));
  ASSERT_TRUE(j.recordAppending(*j.find("a.d01"), appendsOf({day.string()})));
  EXPECT_EQ(readFile(day), "whole\r\n");
}

// A day file that is a link leads outside the data directory: the repair of
// a half line and the cut-back must leave what it leads to alone.
TEST(Journal, ADayFileThatIsALinkIsNeverCutThroughIt) {
  TempDir dir;
  TempDir elsewhere;
  LogCapture console;
  fs::path outside = elsewhere.path() / "ledger.txt";
  const std::string ledger = "kept\r\nhalf a li";
  appendBytes(outside, ledger);
  fs::path day = dir.path() / "20240115.txt";
  fs::create_symlink(outside, day);
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  JournalEntry& e = *fetched(j, "a.d01");
  j.recordAppending(e, appendsOf({day.string()}));
  EXPECT_EQ(readFile(outside), ledger);
  j.cutBack(e);
  EXPECT_EQ(readFile(outside), ledger);
  EXPECT_TRUE(fs::is_symlink(day));
}

// A journal's records name day files in the data directory; a record that
// names anything else is never followed out of it, whatever it says.
TEST(Journal, ADayFileNameLeadingOutOfTheDataDirectoryIsNeverCut) {
  TempDir root;
  LogCapture console;
  fs::path dir = root.path() / "data";
  fs::create_directory(dir);
  fs::path outside = root.path() / "ledger.txt";
  appendBytes(outside, "kept\r\nkept too\r\n");
  std::string j0id;
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.string()));
    ASSERT_TRUE(fetched(j, "a.d01"));
    j0id = j.find("a.d01")->id;
    ASSERT_TRUE(j.recordAppending(*j.find("a.d01"), appendsOf({(dir / "20240115.txt").string()})));
  }
  // The same record, its day file's name and size changed, its checksum made good.
  std::string text = readFile(journalPath(root.path() / "data"));
  const std::string record = "appending\t" + j0id + "\t../ledger.txt\t4:104";
  uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(record.data()), static_cast<uInt>(record.size()));
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08lx", static_cast<unsigned long>(crc));
  // The last write: the record and its commit line.
  size_t last = text.rfind('\n', text.rfind('\n', text.size() - 2) - 1) + 1;
  const std::string forged = std::string(sum) + " " + record + "\n";
  text = text.substr(0, last) + forged + journalrecords::commitLine(forged);
  writeFile(journalPath(root.path() / "data"), Bytes(text.begin(), text.end()));

  Journal j;
  ASSERT_TRUE(j.open(dir.string()));
  ASSERT_NE(j.find("a.d01"), nullptr);
  ASSERT_EQ(j.find("a.d01")->days.size(), 1u);
  EXPECT_EQ(j.cutBack(*j.find("a.d01")), CutBack::notPlain);
  EXPECT_FALSE(takeBackInterrupted(j));  // the run stops: nothing is appended on top
  EXPECT_EQ(readFile(outside), "kept\r\nkept too\r\n");
}

// Files taken together: their records reach the journal at one commit, their
// day files are measured once, and a run stopped before their lines are
// durable has all of them taken back.
TEST(Journal, ABatchGuardsAGroupFromItsCommitOn) {
  TempDir dir;
  LogCapture console;
  fs::path old = dir.path() / "20240115.txt";
  fs::path made = dir.path() / "20240116.txt";
  appendBytes(old, "a\r\nhalf");
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.path().string()));
    JournalBatch batch(j);
    ASSERT_TRUE(fetched(j, "a.d01"));
    ASSERT_TRUE(fetched(j, "b.d01", 2));
    ASSERT_TRUE(j.recordAppending(*j.find("a.d01"), appendsOf({old.string(), made.string()}, 10)));
    ASSERT_TRUE(j.recordAppending(*j.find("b.d01"), appendsOf({old.string()}, 10)));
    EXPECT_EQ(readFile(journalPath(dir)), "");  // nothing guarded yet
    ASSERT_TRUE(batch.commit());
    // The group's appends, then the run stops before its lines are durable.
    appendBytes(old, "a's line\r\nb's line\r\n");
    writeFile(made, Bytes{'c', '\r', '\n'});
  }
  std::string said = withoutStamps(console.take());
  size_t cut = said.find("отрезана неполная строка (4 байт)");
  ASSERT_NE(cut, std::string::npos) << said;
  EXPECT_EQ(said.find("отрезана", cut + 1), std::string::npos) << said;  // measured once

  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  ASSERT_EQ(j.unfinished().size(), 2u);
  // Each member's sizes follow the one before it.
  EXPECT_EQ(j.find("b.d01")->days[0].size, 13u);
  EXPECT_EQ(j.find("b.d01")->days[0].after, 23u);
  ASSERT_TRUE(takeBackInterrupted(j));
  EXPECT_EQ(readFile(old), "a\r\n");
  EXPECT_FALSE(fs::exists(made));
}

TEST(Journal, ACutLastRecordIsDroppedDamageInsideStopsTheRoad) {
  TempDir dir;
  LogCapture console;
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.path().string()));
    ASSERT_TRUE(j.recordTaken("a.d01", 'a', 1, ""));
    ASSERT_TRUE(j.recordLocal(*j.find("a.d01"), 1, 2));
  }
  std::string whole = readFile(journalPath(dir));
  Bytes cut(whole.begin(), whole.end());
  cut.resize(cut.size() - 3);  // the local record was being written
  writeFile(journalPath(dir), cut);
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.path().string()));
    ASSERT_NE(j.find("a.d01"), nullptr);
    EXPECT_EQ(j.find("a.d01")->state, RoadState::taken);
    EXPECT_NE(console.take().find("обрезан"), std::string::npos);
  }

  Bytes torn(whole.begin(), whole.end());
  torn[torn.size() - 5] ^= 1;  // the last record whole in length, not in content
  writeFile(journalPath(dir), torn);
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.path().string()));
    ASSERT_NE(j.find("a.d01"), nullptr);
    EXPECT_EQ(j.find("a.d01")->state, RoadState::taken);
    EXPECT_FALSE(fs::exists(journalPath(dir) + ".damaged"));
  }

  Bytes flipped(whole.begin(), whole.end());
  flipped[20] ^= 1;  // inside the first record: the second is unknown now
  writeFile(journalPath(dir), flipped);
  Journal j;
  EXPECT_FALSE(j.open(dir.path().string()));
  EXPECT_TRUE(j.unfinished().empty());
  EXPECT_FALSE(j.recordTaken("b.d01", 'a', 1, ""));
  EXPECT_TRUE(j.compact());
  // Left as it is for the operator: not set aside, not rewritten.
  EXPECT_EQ(readFile(journalPath(dir)), std::string(flipped.begin(), flipped.end()));
  EXPECT_FALSE(fs::exists(journalPath(dir) + ".damaged"));
  EXPECT_NE(console.take().find("повреждён"), std::string::npos);

  // A journal that cannot be read is no journal either: the road stops.
  writeFile(journalPath(dir), Bytes(whole.begin(), whole.end()));
  armFileFault(FileCall::read, 1);
  Journal unread;
  EXPECT_FALSE(unread.open(dir.path().string()));
  armFileFault(FileCall::read, 0);
  EXPECT_NE(console.take().find("не читается"), std::string::npos);
  EXPECT_EQ(readFile(journalPath(dir)), whole);
}

// Sizes on the exchange are 64-bit. A journal written when they were kept in
// 32 bits holds them as decimal text too, and reads the same.
TEST(Journal, ListedSizesBeyond32BitsAndJournalsOfOldReadWhole) {
  TempDir dir;
  LogCapture console;
  const std::string old = "T\told.d01\ta\t4294967295\t20240115085400";
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(old.data()), static_cast<uInt>(old.size()));
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08lx", static_cast<unsigned long>(crc));
  std::string text = std::string(sum) + " " + old + "\n";
  writeFile(journalPath(dir), Bytes(text.begin(), text.end()));
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.path().string()));
    ASSERT_NE(j.find("old.d01"), nullptr);
    EXPECT_EQ(j.find("old.d01")->listedSize, 4294967295u);
    EXPECT_EQ(j.find("old.d01")->modified, "20240115085400");
    ASSERT_TRUE(j.recordTaken("tera.d01", 'a', uint64_t{1} << 40, ""));
  }
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  ASSERT_NE(j.find("tera.d01"), nullptr);
  EXPECT_EQ(j.find("tera.d01")->listedSize, uint64_t{1} << 40);
  ASSERT_TRUE(j.compact());
  Journal again;
  ASSERT_TRUE(again.open(dir.path().string()));
  ASSERT_NE(again.find("tera.d01"), nullptr);
  EXPECT_EQ(again.find("tera.d01")->listedSize, uint64_t{1} << 40);
  EXPECT_EQ(again.find("old.d01")->listedSize, 4294967295u);
}

// A long journal (a run stopped amid many files) is read and looked up in
// time linear in its records; each name's unfinished entry is its last.
TEST(Journal, ALongJournalIsReadAndLookedUpInLinearTime) {
  TempDir dir;
  LogCapture console;
  const int files = 100000;
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.path().string()));
    JournalBatch batch(j);
    for (int i = 0; i < files; ++i) {
      std::string name = std::to_string(i) + ".d01";
      ASSERT_TRUE(j.recordTaken(name, 'a', static_cast<uint64_t>(i), ""));
      if (i % 2 == 1) {
        ASSERT_TRUE(j.recordFinished(*j.find(name)));
      }
    }
    // Taken again: the new entry replaces the old.
    ASSERT_TRUE(j.recordTaken("0.d01", 'v', 7, ""));
    ASSERT_TRUE(batch.commit());
  }
  auto started = std::chrono::steady_clock::now();
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  size_t found = 0;
  for (int i = 0; i < files; ++i) {
    if (j.find(std::to_string(i) + ".d01") != nullptr) ++found;
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(found, static_cast<size_t>(files / 2));
  EXPECT_EQ(j.unfinished().size(), static_cast<size_t>(files / 2));
  EXPECT_EQ(j.find("0.d01")->mode, 'v');
  EXPECT_EQ(j.find("0.d01")->listedSize, 7u);
  EXPECT_EQ(j.find("1.d01"), nullptr);
  // Quadratic, it takes minutes.
  EXPECT_LT(seconds, 5.0);
}

namespace {

class LocalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(reference.path() / "one.dat", callFile(900, 1));
    writeFile(dir.path() / "one.dat", callFile(900, 1));
    // What one whole run gives, and what a day file may already hold.
    for (const TempDir* d : {&reference, &dir}) {
      writeFile(d->path() / "20240115.txt", Bytes{'o', 'l', 'd', '\r', '\n'});
    }
    LogCapture console;
    ASSERT_EQ(processLocalDirectory(settingsFor(reference)).failures, 0);
    expected = dayFiles(reference.path());
    ASSERT_EQ(expected.size(), 4u);
  }

  static ConversionSettings settingsFor(const TempDir& d) {
    RunOptions options;
    options.dataDir = d.path().string();
    return conversionSettings(options);
  }

  ZoneScope zone{"MSK-3"};
  TempDir reference;
  TempDir dir;
  std::map<std::string, std::string> expected;
};

}  // namespace

// The run stopped, as if killed, at every boundary between the steps of a
// file's road in turn (its four day files are appended one by one); the
// next run finishes the work: every line once.
TEST_F(LocalRun, StoppedAtEveryStepTheNextRunLeavesEveryLineOnce) {
  const char* steps[] = {"appending", "appended:1", "appended:2", "appended:4", "synced"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    TempDir d;
    for (const char* name : {"one.dat", "20240115.txt"}) {
      fs::copy_file(dir.path() / name, d.path() / name);
    }
    ConversionSettings settings = settingsFor(d);
    EXPECT_EXIT(
        {
          armTestStop(step);
          processLocalDirectory(settings);
        },
        ::testing::ExitedWithCode(99), "");
    // A write the kill cut short leaves half a line behind it as well.
    if (std::string(step).rfind("appended", 0) == 0) {
      appendBytes(d.path() / "20240115.txt", "12:00:01 1234");
    }
    LogCapture console;
    FilesTally tally = processLocalDirectory(settings);
    EXPECT_EQ(tally.failures, 0);
    EXPECT_TRUE(dayFiles(d.path()) == expected);  // (too long to show)
    EXPECT_FALSE(fs::exists(d.path() / Journal::kFileName));
  }
}

// Large day blocks go to their files in pieces while the conversion goes
// on: each day file is announced before its first piece.
TEST(LocalRunInPieces, StoppedWhilePiecesAreWrittenTheNextRunLeavesEveryLineOnce) {
  ZoneScope zone{"MSK-3"};
  TempDir reference;
  Bytes big = callFile(60000, 3);  // about 2.5 MB of lines per day
  writeFile(reference.path() / "big.dat", big);
  {
    LogCapture console;
    RunOptions options;
    options.dataDir = reference.path().string();
    ASSERT_EQ(processLocalDirectory(conversionSettings(options)).failures, 0);
  }
  std::map<std::string, std::string> expected = dayFiles(reference.path());
  for (const char* step : {"appending:1", "appending:2", "appending:3", "synced"}) {
    SCOPED_TRACE(step);
    TempDir d;
    writeFile(d.path() / "big.dat", big);
    RunOptions options;
    options.dataDir = d.path().string();
    ConversionSettings settings = conversionSettings(options);
    EXPECT_EXIT(
        {
          armTestStop(step);
          processLocalDirectory(settings);
        },
        ::testing::ExitedWithCode(99), "");
    LogCapture console;
    EXPECT_EQ(processLocalDirectory(settings).failures, 0);
    EXPECT_TRUE(dayFiles(d.path()) == expected);  // (too long to show)
  }
}

TEST_F(LocalRun, AStoppedRunsAppendsAreTakenBackWhateverModeComesNext) {
  ConversionSettings settings = settingsFor(dir);
  EXPECT_EXIT(
      {
        armTestStop("appended:2");
        processLocalDirectory(settings);
      },
      ::testing::ExitedWithCode(99), "");
  EXPECT_TRUE(dayFiles(dir.path()) != dayFiles(reference.path()));
  LogCapture console;
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  ASSERT_TRUE(takeBackInterrupted(j));
  EXPECT_NE(withoutStamps(console.take()).find("из прерванного запуска убраны"), std::string::npos);
  std::map<std::string, std::string> back = dayFiles(dir.path());
  EXPECT_EQ(back.size(), 1u);
  EXPECT_EQ(back["20240115.txt"], "old\r\n");
}

// A journal as the program before this one left it in the data directory of
// an operator who upgrades: every unfinished file is taken up where it stood,
// and the journal is rewritten once in the current format.
TEST(Journal, AJournalOfTheLandedProgramIsTakenOver) {
  TempDir dir;
  LogCapture console;
  const fs::path fixture = fs::path(VK_TESTDATA_DIR) / "road" / "testdata" / "landed.journal";
  fs::copy_file(fixture, journalPath(dir));
  writeFile(dir.path() / "20240115.txt", Bytes{'x', '\r', '\n', 'y', '\r', '\n'});
  writeFile(dir.path() / "20240116.txt", Bytes{'z', '\r', '\n'});
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.path().string()));
    EXPECT_NE(console.take().find("переписан в формате версии 4"), std::string::npos);
  }
  std::string rewritten = readFile(journalPath(dir));
  EXPECT_EQ(rewritten.rfind("vk4820-journal 4\n", 0), 0u) << rewritten;
  EXPECT_EQ(rewritten.find("e.d04"), std::string::npos);  // finished work is not carried over

  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  EXPECT_EQ(console.take().find("переписан"), std::string::npos);  // once only
  ASSERT_EQ(j.unfinished().size(), 4u);
  const JournalEntry& a = *j.find("a.d01");
  EXPECT_EQ(a.mode, 'a');
  EXPECT_EQ(a.listedSize, uint64_t{1} << 32);
  EXPECT_EQ(a.modified, "20240115085400");
  EXPECT_EQ(a.state, RoadState::appending);
  EXPECT_EQ(a.copy, "a.d01");  // the former programs' copies had the file's name
  EXPECT_EQ(a.crc, 3735928559u);
  EXPECT_EQ(a.length, 7900u);
  ASSERT_EQ(a.days.size(), 2u);
  EXPECT_TRUE(a.days[0].existed);
  EXPECT_EQ(a.days[0].size, 3u);
  EXPECT_FALSE(a.days[1].existed);
  const JournalEntry& b = *j.find("b.d02");
  EXPECT_EQ(b.state, RoadState::remoteGone);
  EXPECT_EQ(b.mode, 'e');
  const JournalEntry& c = *j.find("c\t50%.d03");
  EXPECT_TRUE(c.state == RoadState::fetched && c.days.empty());
  EXPECT_EQ(c.mode, 'v');
  const JournalEntry& d = *j.find("d.dat");
  EXPECT_TRUE(d.mode == 'l' && d.state == RoadState::localBegun);  // its file is the operator's
  EXPECT_EQ(j.find("e.d04"), nullptr);

  // a.d01's appends were measured with b.d02's, whose lines are durable
  // (and gone from the exchange): in 20240116.txt the two cannot be told
  // apart, so nothing of either day file is cut.
  EXPECT_FALSE(takeBackInterrupted(j));
  EXPECT_NE(console.take().find("не отделить от надёжно записанных строк файла 'b.d02'"),
            std::string::npos);
  EXPECT_EQ(readFile(dir.path() / "20240115.txt"), "x\r\ny\r\n");
  EXPECT_EQ(readFile(dir.path() / "20240116.txt"), "z\r\n");
}

// A power cut tears the journal's last write as it likes: cut anywhere, its
// first page lost (zeros) while later pages came, its commit line alone
// lost. That write's step never began: it is dropped, what was committed
// before it stands, and the journal is rewritten without it. The same
// damage in a write followed by one that holds is damage, and stops the road.
TEST(Journal, ATornLastWriteIsDroppedTheSameDamageBeforeAWriteThatHoldsStops) {
  static constexpr size_t kPage = 4096;
  // The journal of a.d01 fetched, then (last) a group of 60 files taken in one
  // write longer than a page; where that write begins.
  auto make = [](const fs::path& dir, size_t& lastWrite) {
    Journal j;
    ASSERT_TRUE(j.open(dir.string()));
    ASSERT_TRUE(fetched(j, "a.d01"));
    lastWrite = readFile(journalPath(dir)).size();
    JournalBatch batch(j);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(j.recordTaken("g" + std::to_string(i) + ".d01", 'a', 1, ""));
    ASSERT_TRUE(batch.commit());
    ASSERT_GT(readFile(journalPath(dir)).size() - lastWrite, kPage);
  };
  struct Case {
    const char* what;
    std::function<void(std::string& text, size_t lastWrite)> tear;
    bool stops;  // else the last write is dropped
  } cases[] = {
      {"the last write cut in its middle",
       [](std::string& t, size_t at) { t.resize(at + (t.size() - at) / 2); }, false},
      {"the last write without its commit line",
       [](std::string& t, size_t) { t.resize(t.rfind('\n', t.size() - 2) + 1); }, false},
      {"the last write's first page lost, the rest there",
       [](std::string& t, size_t at) { std::fill(t.begin() + at, t.begin() + at + kPage, '\0'); },
       false},
      {"a page in the middle of the last write lost",
       [](std::string& t, size_t at) {
         std::fill(t.begin() + at + 100, t.begin() + at + 200, '\0');
       },
       false},
      {"the same page lost, then another write that holds",
       [](std::string& t, size_t at) {
         std::fill(t.begin() + at + 100, t.begin() + at + 200, '\0');
         const std::string record = "finished\tnone";
         const std::string line = journalrecords::checksumText(record) + " " + record + "\n";
         t += line + journalrecords::commitLine(line);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LogCapture console;
    size_t lastWrite = 0;
    make(dir.path(), lastWrite);
    std::string text = readFile(journalPath(dir));
    c.tear(text, lastWrite);
    writeFile(journalPath(dir), Bytes(text.begin(), text.end()));
    Journal j;
    EXPECT_EQ(j.open(dir.path().string()), !c.stops);
    std::string said = console.take();
    if (c.stops) {
      EXPECT_NE(said.find("повреждён (строка 7)"), std::string::npos) << said;
      EXPECT_EQ(readFile(journalPath(dir)), text);  // left as it is
      continue;
    }
    EXPECT_NE(said.find("обрезан"), std::string::npos) << said;
    ASSERT_EQ(j.unfinished().size(), 1u);
    EXPECT_EQ(j.unfinished()[0]->name, "a.d01");
    EXPECT_EQ(j.unfinished()[0]->state, RoadState::fetched);
    // Rewritten without it: the next write follows what holds.
    ASSERT_TRUE(j.recordTaken("b.d01", 'a', 1, ""));
    Journal again;
    ASSERT_TRUE(again.open(dir.path().string()));
    EXPECT_EQ(again.unfinished().size(), 2u);
  }

  // A new journal whose first write lost its first page: the format line with it.
  TempDir fresh;
  LogCapture console;
  {
    Journal j;
    ASSERT_TRUE(j.open(fresh.path().string()));
    JournalBatch batch(j);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(j.recordTaken("g" + std::to_string(i) + ".d01", 'a', 1, ""));
    ASSERT_TRUE(batch.commit());
  }
  std::string text = readFile(journalPath(fresh));
  std::fill(text.begin(), text.begin() + kPage, '\0');
  writeFile(journalPath(fresh), Bytes(text.begin(), text.end()));
  {
    Journal j;
    ASSERT_TRUE(j.open(fresh.path().string()));
    EXPECT_TRUE(j.unfinished().empty());
    EXPECT_FALSE(fs::exists(journalPath(fresh)));
  }

  // A compaction is written whole before it takes the journal's name: damage
  // in its one write is never a torn write.
  {
    Journal j;
    ASSERT_TRUE(j.open(fresh.path().string()));
    ASSERT_TRUE(fetched(j, "a.d01"));
    ASSERT_TRUE(j.compact());
  }
  text = readFile(journalPath(fresh));
  text[text.find("taken") + 2] ^= 1;
  writeFile(journalPath(fresh), Bytes(text.begin(), text.end()));
  Journal j;
  EXPECT_FALSE(j.open(fresh.path().string()));
  EXPECT_NE(console.take().find("повреждён (строка 2)"), std::string::npos);
}

// A journal this program does not understand (a later format, or a record
// kind it does not know) is refused with a word on the console and left
// exactly as it is: nothing is done, written or deleted on a guess.
TEST(Journal, AJournalOfAnUnknownFormatOrKindIsRefusedAndLeftAlone) {
  const std::string payload = "handed-over\ta.d01";
  uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08lx", static_cast<unsigned long>(crc));
  const std::string unknownKind = "vk4820-journal 2\n" + std::string(sum) + " " + payload + "\n";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"a later format", "vk4820-journal 5\n00000000 whatever\ta.d01\n"},
      {"an unknown kind", unknownKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LogCapture console;
    writeFile(journalPath(dir), Bytes(c.text.begin(), c.text.end()));
    Journal j;
    EXPECT_FALSE(j.open(dir.path().string()));
    EXPECT_NE(console.take().find("записан другой версией программы"), std::string::npos);
    EXPECT_TRUE(j.unfinished().empty());
    EXPECT_FALSE(j.recordTaken("b.d01", 'a', 1, ""));
    EXPECT_TRUE(j.compact());
    EXPECT_EQ(readFile(journalPath(dir)), c.text);
    EXPECT_FALSE(fs::exists(journalPath(dir) + ".damaged"));
  }
}

namespace {

// A journal as a program of a format before this one wrote it: format 2
// (kinds by name, under its first line) or 1 (kinds by letter, no first line).
// Each record is its kind's name and its fields.
std::string formerJournal(int format, const std::vector<std::vector<std::string>>& records) {
  const std::map<std::string, std::string> letters = {
      {"taken", "T"}, {"fetched", "L"}, {"appending", "A"}, {"durable", "D"}};
  std::string text = format == 2 ? "vk4820-journal 2\n" : "";
  for (const std::vector<std::string>& r : records) {
    std::string payload = format == 2 ? r[0] : letters.at(r[0]);
    for (size_t i = 1; i < r.size(); ++i) payload += "\t" + r[i];
    text += journalrecords::checksumText(payload) + " " + payload + "\n";
  }
  return text;
}

// A former program's group of a.d01 and b.d02: taken, fetched, their day
// files measured once for both (one size: day), their lines appended and
// synced, and the commit of their durable records cut short by a full disk
// or a power cut after a.d01's. Also: c.d03 measured as b.d02 (other: its
// size on another day file).
std::string tornFormerGroup(int format, const std::string& day, const std::string& other = "") {
  std::vector<std::vector<std::string>> records = {{"taken", "a.d01", "a", "10", ""},
                                                   {"taken", "b.d02", "a", "10", ""},
                                                   {"fetched", "a.d01", "1", "2"},
                                                   {"fetched", "b.d02", "1", "2"},
                                                   {"appending", "a.d01", "20240115.txt", day},
                                                   {"appending", "b.d02", "20240115.txt", day},
                                                   {"durable", "a.d01"}};
  if (!other.empty()) {
    records.insert(records.begin() + 6, {"appending", "c.d03", "20240116.txt", other});
    records.insert(records.begin() + 2, {"fetched", "c.d03", "1", "2"});
    records.insert(records.begin() + 2, {"taken", "c.d03", "a", "10", ""});
  }
  return formerJournal(format, records) + "3e0c55a1 dura";  // the torn record
}

}  // namespace

// A take-back cuts a day file only where no durable file's lines lie above
// the cut. Sizes before are measured with no other file's lines on their way,
// or follow from one measurement for the files of a group; a durable file
// whose lines begin at or above the cut was measured with the one taken back,
// and where its lines end no record says: then nothing is cut, the road stops
// and the entry stays. Each journal is also taken back again after it was
// read and rewritten once (a run stopped right after the rewrite).
TEST(Journal, ATakeBackNeverCutsLinesADurableFilesRecordsShow) {
  const std::string old = "old\r\n";  // 5 bytes before the files' lines
  const std::string a = "a1\r\na2\r\n";
  const std::string b = "b1\r\n";
  const std::string c = "c1\r\n";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // the journal and day files a stopped run left
    bool takenBack;
    std::string day15, day16;  // 20240115.txt and 20240116.txt afterwards ("" none)
  };
  auto journalOf = [](const std::string& text) {
    return [text](const fs::path& dir) {
      writeFile(dir / Journal::kFileName, Bytes(text.begin(), text.end()));
    };
  };
  auto days = [](const std::string& d15, const std::string& d16) {
    return [d15, d16](const fs::path& dir) {
      if (!d15.empty()) appendBytes(dir / "20240115.txt", d15);
      if (!d16.empty()) appendBytes(dir / "20240116.txt", d16);
    };
  };
  auto both = [](std::function<void(const fs::path&)> x, std::function<void(const fs::path&)> y) {
    return [x, y](const fs::path& dir) {
      x(dir);
      y(dir);
    };
  };
  const Case
      cases
          [] =
              {
                  {"format 2, a group's durable commit torn after its first file",
                   both(journalOf(tornFormerGroup(2, "5")), days(old + a + b, "")), false,
                   old + a + b, ""},
                  {"format 1, the same",
                   both(journalOf(tornFormerGroup(1, "5")), days(old + a + b, "")), false,
                   old + a + b, ""},
                  {"format 2, the same in a day file the group made",
                   both(journalOf(tornFormerGroup(2, "-")), days(a + b, "")), false, a + b, ""},
                  {"format 2, another file of the group on a day file of its own",
                   both(journalOf(tornFormerGroup(2, "5", "-")), days(old + a + b, c)), false,
                   old + a + b, c},
                  {"format 2, a durable file of a group before",
                   both(journalOf(formerJournal(2, {{"taken", "a.d01", "a", "10", ""},
                                                    {"fetched", "a.d01", "1", "2"},
                                                    {"appending", "a.d01", "20240115.txt", "5"},
                                                    {"durable", "a.d01"},
                                                    {"taken", "b.d02", "a", "10", ""},
                                                    {"fetched", "b.d02", "1", "2"},
                                                    {"appending", "b.d02", "20240115.txt", "13",
                                                     "20240116.txt", "-"}})),
                        days(old + a + b, b)),
                   true, old + a, ""},
                  {"format 3, a group's durable commit torn after its first file",
                   [&](const fs::path& dir) {
                     appendBytes(dir / "20240115.txt", old);
                     Journal j;
                     ASSERT_TRUE(j.open(dir.string()));
                     JournalBatch batch(j);
                     JournalEntry* ea = fetched(j, "a.d01");
                     JournalEntry* eb = fetched(j, "b.d02");
                     ASSERT_TRUE(ea && eb);
                     ASSERT_TRUE(
                         j.recordAppending(*ea, appendsOf({(dir / "20240115.txt").string()}, 8)));
                     ASSERT_TRUE(
                         j.recordAppending(*eb, appendsOf({(dir / "20240115.txt").string()}, 4)));
                     ASSERT_TRUE(batch.commit());
                     appendBytes(dir / "20240115.txt", a + b);
                     ASSERT_TRUE(j.recordDurable(*ea));
                     ASSERT_TRUE(batch.commit());
                   },
                   true, old + a, ""},
                  {"format 3, a streamed file durable, then a group stopped",
                   [&](const fs::path& dir) {
                     appendBytes(dir / "20240115.txt", old);
                     Journal j;
                     ASSERT_TRUE(j.open(dir.string()));
                     JournalEntry* ea = fetched(j, "a.d01");
                     ASSERT_TRUE(ea != nullptr);
                     // Announced ahead of its lines: its bound after lies far past them.
                     ASSERT_TRUE(
                         j.recordAppending(*ea, appendsOf({(dir / "20240115.txt").string()}, 8)));
                     appendBytes(dir / "20240115.txt", a);
                     ASSERT_TRUE(j.recordDurable(*ea));
                     JournalBatch batch(j);
                     JournalEntry* eb = fetched(j, "b.d02");
                     ASSERT_TRUE(eb != nullptr);
                     ASSERT_TRUE(
                         j.recordAppending(*eb, appendsOf({(dir / "20240115.txt").string()}, 4)));
                     ASSERT_TRUE(batch.commit());
                     appendBytes(dir / "20240115.txt", b);
                   },
                   true, old + a, ""},
              };
  for (const Case& k : cases) {
    for (bool reopened : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (reopened ? ", read again after the rewrite" : ""));
      TempDir dir;
      LogCapture console;
      k.make(dir.path());
      if (reopened) {
        Journal first;
        ASSERT_TRUE(first.open(dir.path().string()));
      }
      Journal j;
      ASSERT_TRUE(j.open(dir.path().string()));
      console.take();
      EXPECT_EQ(takeBackInterrupted(j), k.takenBack);
      std::string said = withoutStamps(console.take());
      EXPECT_EQ(readFile(dir.path() / "20240115.txt"), k.day15);
      EXPECT_EQ(fs::exists(dir.path() / "20240116.txt"), !k.day16.empty());
      if (!k.day16.empty()) {
        EXPECT_EQ(readFile(dir.path() / "20240116.txt"), k.day16);
      }
      JournalEntry* taken = j.find("b.d02");
      ASSERT_NE(taken, nullptr);
      if (k.takenBack) {
        EXPECT_EQ(taken->state, RoadState::fetched);
        continue;
      }
      EXPECT_NE(said.find("Строки файла 'b.d02' из прерванного запуска не убраны: в дневном "
                          "файле '20240115.txt' их не отделить от надёжно записанных строк "
                          "файла 'a.d01'; обработка остановлена\n"),
                std::string::npos)
          << said;
      EXPECT_EQ(taken->state, RoadState::appending);  // it stays for the operator
      EXPECT_EQ(j.find("a.d01")->state, RoadState::durable);
    }
  }
}
