#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/log.h"
#include "calldata/test_support.h"
#include "platform/files.h"
#include "road/journal.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

std::string journalPath(const fs::path& dir) { return (dir / Journal::kFileName).string(); }

}  // namespace

// A batch that ends without its commit (a forgotten one, or an exception
// past it) writes none of its records, and no later record of the run is
// written either: nothing can follow that they would have guarded.
TEST(JournalBatch, EndedWithoutCommitWritesNothingAndStopsTheJournal) {
  TempDir dir;
  LogCapture console;
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  ASSERT_TRUE(j.recordTaken("a.d01", 'a', 1, ""));
  std::string before = readFile(journalPath(dir.path()));
  {
    JournalBatch batch(j);
    ASSERT_TRUE(j.recordLocal(*j.find("a.d01"), 1, 2));
    ASSERT_TRUE(j.recordTaken("b.d01", 'a', 2, ""));
  }
  EXPECT_EQ(readFile(journalPath(dir.path())), before);
  EXPECT_FALSE(j.recordTaken("c.d01", 'a', 3, ""));
  EXPECT_FALSE(j.recordDurable(*j.find("a.d01")));
  EXPECT_TRUE(j.compact());
  EXPECT_EQ(readFile(journalPath(dir.path())), before);  // left as the file says

  // A batch committed, then ended: its records stand, later ones go on.
  TempDir other;
  Journal k;
  ASSERT_TRUE(k.open(other.path().string()));
  {
    JournalBatch batch(k);
    ASSERT_TRUE(k.recordTaken("a.d01", 'a', 1, ""));
    ASSERT_TRUE(batch.commit());
  }
  EXPECT_TRUE(k.recordLocal(*k.find("a.d01"), 1, 2));
  Journal reread;
  ASSERT_TRUE(reread.open(other.path().string()));
  ASSERT_NE(reread.find("a.d01"), nullptr);
  EXPECT_EQ(reread.find("a.d01")->state, RoadState::fetched);
}

// Paused after a commit, each record is on the disk as soon as it is made
// (a large file's pieces each guard an append); resumed, records wait for the
// next commit again.
TEST(JournalBatch, PausedRecordsAreWrittenOneByOneAndResumedOnesWaitForTheCommit) {
  TempDir dir;
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  std::string path = journalPath(dir.path());
  JournalBatch batch(j);
  ASSERT_TRUE(j.recordTaken("a.d01", 'a', 1, ""));
  ASSERT_TRUE(batch.commit());
  std::string committed = readFile(path);
  batch.pause();
  ASSERT_TRUE(j.recordLocal(*j.find("a.d01"), 1, 2));
  std::string paused = readFile(path);
  EXPECT_GT(paused.size(), committed.size());
  batch.resume();
  ASSERT_TRUE(j.recordTaken("b.d01", 'a', 2, ""));
  EXPECT_EQ(readFile(path), paused);
  ASSERT_TRUE(batch.commit());
  Journal reread;
  ASSERT_TRUE(reread.open(dir.path().string()));
  ASSERT_NE(reread.find("a.d01"), nullptr);
  EXPECT_EQ(reread.find("a.d01")->state, RoadState::fetched);
  EXPECT_NE(reread.find("b.d01"), nullptr);
}

// A commit the disk refuses reports it, and nothing it guards may follow:
// the journal takes no more records in this run and the file keeps only what
// was written before.
TEST(JournalBatch, AFailedCommitStopsTheJournal) {
  TempDir dir;
  LogCapture console;
  Journal j;
  ASSERT_TRUE(j.open(dir.path().string()));
  ASSERT_TRUE(j.recordTaken("a.d01", 'a', 1, ""));
  std::string before = readFile(journalPath(dir.path()));
  {
    JournalBatch batch(j);
    ASSERT_TRUE(j.recordLocal(*j.find("a.d01"), 1, 2));
    armFileFault(FileCall::journalWrite, 1);
    EXPECT_FALSE(batch.commit());
    armFileFault(FileCall::journalWrite, 0);
    EXPECT_FALSE(j.recordTaken("b.d01", 'a', 2, ""));
  }
  EXPECT_FALSE(j.recordDurable(*j.find("a.d01")));
  Journal reread;
  ASSERT_TRUE(reread.open(dir.path().string()));
  ASSERT_NE(reread.find("a.d01"), nullptr);
  EXPECT_EQ(reread.find("a.d01")->state, RoadState::taken);
  EXPECT_EQ(reread.find("b.d01"), nullptr);
}
