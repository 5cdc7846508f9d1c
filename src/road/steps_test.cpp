#include "road/steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "calldata/test_support.h"
#include "platform/files.h"
#include "road/fake_exchange.h"

using namespace testsupport;
using namespace roadsteps;
namespace fs = std::filesystem;

namespace {

// An exchange whose listings can fail from a given one on.
class ListingExchange : public FakeExchange {
 public:
  using FakeExchange::FakeExchange;
  int listingsLeft = -1;  // listings that still succeed; -1: all do
  bool list(FtpListing& listing) override {
    if (listingsLeft == 0) {
      error_ = FtpError{425, "Can't open data connection", true};
      return false;
    }
    if (listingsLeft > 0) --listingsLeft;
    if (!FakeExchange::list(listing)) return false;
    for (FtpEntry& e : listing.entries) e.stamp = stamp;
    return true;
  }
  const FtpError& lastError() const override {
    return error_.number != 0 ? error_ : FakeExchange::lastError();
  }
  std::string stamp = "Jan 15 08:54";

 private:
  FtpError error_;
};

// One data directory and one exchange folder, with a road over them.
struct Bench {
  Bench() {
    fs::create_directories(exchangeDir);
    fs::create_directories(data);
    settings.conversion.naming.dataDir = data.string();
    settings.deleteRemote = true;
    settings.settleInterval = std::chrono::milliseconds(0);
    EXPECT_TRUE(journal.open(data.string()));
  }
  // A file of the exchange whose lines are durable here.
  JournalEntry& durable(const std::string& name, const std::string& bytes) {
    writeFile(exchangeDir / name, Bytes(bytes.begin(), bytes.end()));
    JournalEntry* e = journal.recordTaken(name, 'a', bytes.size(), "Jan 15 08:54");
    EXPECT_NE(e, nullptr);
    EXPECT_TRUE(journal.recordLocal(*e, 1, 2));
    EXPECT_TRUE(journal.recordAppending(*e, {}));
    EXPECT_TRUE(journal.recordDurable(*e));
    return *e;
  }

  TempDir dir;
  fs::path exchangeDir = dir.path() / "exchange";
  fs::path data = dir.path() / "data";
  ListingExchange exchange{exchangeDir};
  DownloadSettings settings;
  Journal journal;
  FilesTally tally;
  Trials trials;
  Road road{exchange, settings, journal, tally, 'a', trials};
};

}  // namespace

TEST(StampsAgree, AtThePrecisionBothListingsShow) {
  struct Case {
    const char* a;
    const char* b;
    bool agree;
  } cases[] = {
      {"Jan 15 08:54", "Jan 15 08:54", true},  {"Jan 15 08:54", "Jan 15  2024", true},
      {"Jan 15  2024", "Jan 15 08:54", true},  {"Jan 15 08:54", "Jan 15 08:55", false},
      {"Jan 15 08:54", "Jan 16  2024", false}, {"Jan 15  2024", "Jan 15  2023", false},
      {"", "", true},                          {"Jan 15 08:54", "", true},  // not shown
      {"Jan 15 08:54", "2024-01-15 08:54", false},
  };
  for (const Case& c : cases) EXPECT_EQ(stampsAgree(c.a, c.b), c.agree) << c.a << " / " << c.b;
}

// Each way a deletion on the exchange can end, and what the journal then
// holds: only a file seen gone counts as gone; one changed since it was taken
// is left there, remembered as changed.
TEST(DeleteOnExchange, BelievesOnlyWhatTheListingAfterShows) {
  enum Setup { plain, refused, ignored, changed, alreadyGone, noListing, noSecondListing };
  struct Case {
    Setup setup;
    RemoteOutcome outcome;
    RoadState state;
    bool leftOnExchange;
  } cases[] = {
      {plain, RemoteOutcome::gone, RoadState::remoteGone, false},
      {refused, RemoteOutcome::refused, RoadState::durable, true},
      {ignored, RemoteOutcome::stayed, RoadState::durable, true},
      {changed, RemoteOutcome::changed, RoadState::changed, true},
      {alreadyGone, RemoteOutcome::gone, RoadState::remoteGone, false},
      {noListing, RemoteOutcome::notAsked, RoadState::durable, true},
      {noSecondListing, RemoteOutcome::notAsked, RoadState::durable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    Bench b;
    LogCapture console;
    JournalEntry& entry = b.durable("a.d01", "content");
    JournalEntry& other = b.durable("b.d01", "other");
    if (c.setup == refused) b.exchange.refusedDeletions.insert("a.d01");
    if (c.setup == ignored) b.exchange.deletionsIgnored.insert("a.d01");
    if (c.setup == changed) writeFile(b.exchangeDir / "a.d01", Bytes{'n', 'e', 'w'});
    if (c.setup == alreadyGone) fs::remove(b.exchangeDir / "a.d01");
    if (c.setup == noListing) b.exchange.listingsLeft = 0;
    if (c.setup == noSecondListing) b.exchange.listingsLeft = 1;
    std::vector<Deletion> deletions{{&entry, {}}, {&other, {}}};
    deleteOnExchange(b.road, deletions);
    EXPECT_EQ(deletions[0].remote.outcome, c.outcome);
    EXPECT_EQ(entry.state, c.state);
    EXPECT_EQ(fs::exists(b.exchangeDir / "a.d01"), c.leftOnExchange);
    if (c.setup == changed) {
      EXPECT_EQ(deletions[0].remote.size, 3u);
    }
    if (c.outcome == RemoteOutcome::notAsked) {
      EXPECT_EQ(deletions[0].remote.error.number, 425);
    }
    // The other file of the same listing goes its own way.
    bool listingsWork = c.setup != noListing && c.setup != noSecondListing;
    EXPECT_EQ(other.state, listingsWork ? RoadState::remoteGone : RoadState::durable);
    EXPECT_EQ(b.exchange.listingsLeft, c.setup == noListing || c.setup == noSecondListing ? 0 : -1);
  }
}

// A listing whose date and time for the file moved on is another file of the
// same name and size: it is not deleted.
TEST(DeleteOnExchange, AnotherStampIsAnotherFile) {
  Bench b;
  LogCapture console;
  JournalEntry& entry = b.durable("a.d01", "content");
  b.exchange.stamp = "Jan 15 09:10";
  std::vector<Deletion> deletions{{&entry, {}}};
  deleteOnExchange(b.road, deletions);
  EXPECT_EQ(deletions[0].remote.outcome, RemoteOutcome::changed);
  EXPECT_TRUE(fs::exists(b.exchangeDir / "a.d01"));
}

// The file changes on the exchange after the listing before the deletions:
// it grows (written on), or another program takes it, before SIZE or before
// DELE. A grown file is not deleted; one gone before this run's own DELE of
// a file it took is said to be taken by another program, with its day files.
TEST(DeleteOnExchange, AskedAgainRightBeforeItsDeletion) {
  using Call = FakeExchange::Call;
  struct Case {
    const char* what;
    Call before;   // the call the change comes before
    bool grows;    // else: removed
    bool thisRun;  // taken by this run, not resumed
    RemoteOutcome outcome;
    RoadState state;
    int failures;
  } cases[] = {
      {"grows before SIZE", Call::fileInfo, true, true, RemoteOutcome::changed, RoadState::changed,
       0},
      {"grows before SIZE, resumed", Call::fileInfo, true, false, RemoteOutcome::changed,
       RoadState::changed, 0},
      {"taken before the listing", Call::list, false, true, RemoteOutcome::takenByOther,
       RoadState::remoteGone, 1},
      {"taken before SIZE", Call::fileInfo, false, true, RemoteOutcome::takenByOther,
       RoadState::remoteGone, 1},
      {"taken before DELE", Call::remove, false, true, RemoteOutcome::takenByOther,
       RoadState::remoteGone, 1},
      // A resumed file may be gone by its own run's deletion before a stop.
      {"gone before SIZE, resumed", Call::fileInfo, false, false, RemoteOutcome::gone,
       RoadState::remoteGone, 0},
      {"gone before DELE, resumed", Call::remove, false, false, RemoteOutcome::refused,
       RoadState::durable, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    LogCapture console;
    JournalEntry& entry = b.durable("a.d01", "content");
    entry.days.push_back(DayFileMark{"20240115.txt"});
    entry.days.push_back(DayFileMark{"20240116.txt"});
    if (c.grows) {
      b.exchange.changeBefore(c.before, 1, "a.d01", std::string("content and more"));
    } else {
      b.exchange.changeBefore(c.before, 1, "a.d01");
    }
    std::vector<Deletion> deletions{{&entry, {}, c.thisRun}};
    deleteOnExchange(b.road, deletions);
    EXPECT_EQ(deletions[0].remote.outcome, c.outcome);
    EXPECT_EQ(entry.state, c.state);
    EXPECT_EQ(fs::exists(b.exchangeDir / "a.d01"), c.grows);
    if (c.grows) {
      EXPECT_EQ(readFile(b.exchangeDir / "a.d01"), "content and more");
    }
    console.take();
    reportRemoteDeletion(b.road, entry, deletions[0].remote);
    std::string said = withoutStamps(console.take());
    EXPECT_EQ(b.tally.failures, c.failures) << said;
    if (c.outcome == RemoteOutcome::takenByOther) {
      EXPECT_EQ(said,
                "Удаление файла на FTP: 'a.d01'... -> Ошибка\n"
                "Файл 'a.d01' удалён с оборудования не этой программой: файлы этой станции "
                "забирает ещё одна программа\n"
                "Звонки файла 'a.d01' записаны в файлы суток: '20240115.txt', '20240116.txt'\n");
    }
    if (c.outcome == RemoteOutcome::changed) {
      EXPECT_EQ(said,
                "Удаление файла на FTP: 'a.d01'... -> Не удалён\n"
                "Файл 'a.d01' изменён на оборудовании после получения: не удалён; новые записи "
                "будут получены следующим запуском\n");
    }
  }
}

// A copy is gone only when it is seen gone, side files and all; one that
// cannot be removed keeps its entry for the next run.
TEST(RemoveCopy, SeenGoneWithItsSideFilesOrTheEntryWaits) {
  // Which removal fails: none, the side file's (removed first), the copy's.
  for (int failing : {0, 1, 2}) {
    SCOPED_TRACE(failing);
    Bench b;
    LogCapture console;
    JournalEntry* e = b.journal.recordTaken("a.d01", 'a', 7, "");
    ASSERT_NE(e, nullptr);
    std::string copy = copyPathOf(b.road, *e);
    writeFile(copy, Bytes{'x'});
    writeFile(copy + ".123.part", Bytes{'y'});
    armFileFault(FileCall::remove, failing);
    bool removed = removeCopy(b.road, *e);
    armFileFault(FileCall::remove, 0);
    EXPECT_EQ(removed, failing == 0);
    EXPECT_EQ(fs::exists(copy + ".123.part"), failing == 1);
    EXPECT_EQ(fs::exists(copy), failing == 2);
    EXPECT_EQ(b.tally.failures, failing == 0 ? 0 : 1);
  }
}

// A stopped run's appends are cut back to what the day file held before;
// lines written after them by someone else stop the road instead.
TEST(TakeBackInterrupted, CutsOnlyItsOwnLines) {
  for (bool laterLines : {false, true}) {
    SCOPED_TRACE(laterLines);
    Bench b;
    LogCapture console;
    fs::path day = b.data / "20240115.txt";
    writeFile(day, Bytes{'o', 'l', 'd', '\r', '\n'});
    JournalEntry* e = b.journal.recordTaken("a.d01", 'a', 7, "");
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(b.journal.recordLocal(*e, 1, 2));
    {
      // Held, as a group's are: the bound is exact.
      JournalBatch batch(b.journal);
      ASSERT_TRUE(b.journal.recordAppending(*e, {{day.string(), 10}}));
      ASSERT_TRUE(batch.commit());
    }
    std::string appended = "old\r\nnew line\r\n";
    if (laterLines) appended += "another\r\n";
    writeFile(day, Bytes(appended.begin(), appended.end()));
    bool done = takeBackInterrupted(b.journal, b.tally);
    EXPECT_EQ(done, !laterLines);
    EXPECT_EQ(fs::file_size(day), laterLines ? appended.size() : 5u);
    EXPECT_EQ(e->state, laterLines ? RoadState::appending : RoadState::fetched);
  }
}

namespace {

// A call-data file of count calls of one day; seed keeps its lines apart.
Bytes callFile(uint32_t count, uint32_t seed) {
  std::vector<Bytes> records;
  for (uint32_t i = 0; i < count; ++i) {
    RecordFields s;
    s.time = 1705308864 + i * 60 + seed * 7;  // 2024-01-15, Moscow time
    s.duration1Ms = 1000 * (i + 100 * seed);
    records.push_back(record(s));
  }
  return gzipBytes(content(records));
}

size_t linesIn(const fs::path& dir) {
  size_t lines = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".txt") continue;
    std::string text = readFile(e.path());
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  }
  return lines;
}

}  // namespace

// The members of one group each go their own way: a damaged one is kept
// aside and left on the exchange, a refused deletion leaves its entry
// durable, a file gone before its transfer is not taken; the others finish.
TEST(TakeGroup, EachMemberGoesItsOwnWay) {
  Bench b;
  LogCapture console;
  writeFile(b.exchangeDir / "a.d01", callFile(30, 1));
  writeFile(b.exchangeDir / "b.d01", Bytes{'n', 'o', 't', ' ', 'g', 'z'});
  writeFile(b.exchangeDir / "c.d01", callFile(20, 2));
  writeFile(b.exchangeDir / "d.d01", callFile(10, 3));
  b.exchange.refusedDeletions.insert("c.d01");
  FtpListing listing;
  ASSERT_TRUE(b.exchange.list(listing));
  fs::remove(b.exchangeDir / "d.d01");  // gone after the listing
  std::vector<const FtpEntry*> group;
  for (const FtpEntry& e : listing.entries) group.push_back(&e);
  std::sort(group.begin(), group.end(),
            [](const FtpEntry* x, const FtpEntry* y) { return x->name < y->name; });

  takeGroup(b.road, group);

  EXPECT_FALSE(b.road.stopped());
  EXPECT_EQ(linesIn(b.data), 50u);
  EXPECT_EQ(b.journal.find("a.d01"), nullptr);  // finished
  ASSERT_NE(b.journal.find("c.d01"), nullptr);
  EXPECT_EQ(b.journal.find("c.d01")->state, RoadState::durable);
  EXPECT_EQ(b.journal.find("d.d01"), nullptr);
  EXPECT_FALSE(fs::exists(b.exchangeDir / "a.d01"));
  EXPECT_TRUE(fs::exists(b.exchangeDir / "b.d01"));
  EXPECT_TRUE(fs::exists(b.exchangeDir / "c.d01"));
  EXPECT_TRUE(fs::exists(b.data / "damaged" / "b.d01"));
  EXPECT_EQ(b.tally.converted, 2);
  EXPECT_EQ(b.tally.failures, 3);  // the damaged file, the refused deletion, the lost transfer
}
