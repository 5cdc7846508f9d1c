// New files are taken only once settled, and a copy that came cut short is
// never called damaged while the exchange may still be writing its file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/run_options.h"
#include "calldata/test_support.h"
#include "calldata/unpack.h"
#include "road/fake_exchange.h"
#include "road/journal.h"
#include "road/road.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// A call-data file of count calls of 2024-01-15.
Bytes callFile(uint32_t count, uint32_t seed) {
  std::vector<Bytes> records;
  for (uint32_t i = 0; i < count; ++i) {
    RecordFields s;
    s.time = 1705308864 + i * 10 + seed;
    s.duration1Ms = 1000 * (i + 7 * seed);
    records.push_back(record(s));
  }
  return gzipBytes(content(records));
}

Bytes prefix(const Bytes& b, size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

// An exchange folder and a data directory; each run a fresh program's.
struct Bench {
  Bench() {
    fs::create_directories(exchange);
    fs::create_directories(data);
  }
  FilesTally run(const std::function<void(FakeExchange&)>& arm = nullptr) {
    RunOptions options;
    options.dataDir = data.string();
    options.mode = 'a';
    DownloadSettings settings;
    settings.conversion = conversionSettings(options);
    settings.deleteRemote = true;
    settings.mode = 'a';
    settings.settleInterval = std::chrono::milliseconds(0);
    FakeExchange fake(exchange);
    fake.afterFetch = [this](const std::string&) { ++fetches; };
    if (arm) arm(fake);
    LogCapture capture;
    FilesTally tally = takeExchangeFiles(fake, settings);
    console = capture.take();
    return tally;
  }
  size_t lines() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().extension() != ".txt") continue;
      std::string text = readFile(e.path());
      for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++n;
    }
    return n;
  }
  bool says(const std::string& text) const { return console.find(text) != std::string::npos; }

  TempDir dir;
  fs::path exchange = dir.path() / "exchange";
  fs::path data = dir.path() / "data";
  std::string console;
  int fetches = 0;
};

const char* const kName = "20240115.d01";
const char* const kWriting =
    "Файл '20240115.d01' ещё записывается на оборудовании: оставлен до следующего запуска";

}  // namespace

// The run's two looks at a new file: one that changed between them, or went,
// is not taken and is no failure; the next run takes the file once, whole.
TEST(Settle, AFileThatChangesBetweenTheLooksWaitsForTheNextRun) {
  enum Change { none, grows, vanishes };
  for (Change change : {none, grows, vanishes}) {
    SCOPED_TRACE(static_cast<int>(change));
    Bench b;
    const Bytes whole = callFile(40, 1);
    writeFile(b.exchange / kName, change == grows ? prefix(whole, whole.size() / 2) : whole);
    FilesTally first = b.run([&](FakeExchange& x) {
      x.afterList = [&](int nth) {
        if (nth != 1) return;
        if (change == grows) writeFile(b.exchange / kName, whole);
        if (change == vanishes) fs::remove(b.exchange / kName);
      };
    });
    EXPECT_EQ(first.failures, 0) << b.console;
    EXPECT_EQ(b.says(kWriting), change == grows) << b.console;
    EXPECT_EQ(b.fetches, change == none ? 1 : 0);
    EXPECT_EQ(b.lines(), change == none ? 40u : 0u);
    if (change == vanishes) continue;
    FilesTally second = b.run();
    EXPECT_EQ(second.failures, 0) << b.console;
    EXPECT_EQ(b.lines(), 40u);
    EXPECT_FALSE(fs::exists(b.exchange / kName));
  }
}

// A copy that unpacks as a partial gzip file does, its file grown on the
// exchange since it was taken: still written, given back without a failure,
// nothing kept; the next run converts the whole file once. Whole-file and
// streamed unpacking alike.
TEST(Settle, ACopyTakenWhileTheFileGrewIsGivenBack) {
  for (uint32_t calls : {40u, 150000u}) {  // the larger one unpacks as a stream
    SCOPED_TRACE(calls);
    Bench b;
    const Bytes whole = callFile(calls, 2);
    Bytes part = prefix(whole, whole.size() - whole.size() / 8);
    // Its last four bytes as a whole file's: the streamed one appends lines
    // before its end shows the cut.
    part.insert(part.end(), whole.end() - 4, whole.end());
    writeFile(b.exchange / kName, part);
    FilesTally first = b.run([&](FakeExchange& x) {
      x.afterFetch = [&](const std::string&) {
        ++b.fetches;
        writeFile(b.exchange / kName, whole);
      };
    });
    EXPECT_EQ(first.failures, 0) << b.console;
    EXPECT_TRUE(b.says(kWriting)) << b.console;
    EXPECT_FALSE(b.says("повреждён")) << b.console;
    EXPECT_FALSE(fs::exists(b.data / "damaged" / kName));
    EXPECT_EQ(b.lines(), 0u);
    EXPECT_TRUE(fs::exists(b.exchange / kName));
    FilesTally second = b.run();
    EXPECT_EQ(second.failures, 0) << b.console;
    EXPECT_EQ(b.lines(), calls);
    EXPECT_FALSE(fs::exists(b.exchange / kName));
  }
}

// A file whose data stop short and that stays so: a run of grace (no
// failure, nothing kept, left), then kept under damaged/ with its reason
// (a failure, left on the exchange), then skipped while unchanged; once
// whole, taken and converted, and the kept copy goes.
TEST(Settle, AFileCutShortIsKeptAfterARunOfGrace) {
  for (bool garbageLength : {true, false}) {
    SCOPED_TRACE(garbageLength);
    Bench b;
    const Bytes whole = callFile(300, 3);
    Bytes cut = prefix(whole, whole.size() / 2);
    // The end of deflate data, or as if a whole file's trailer followed.
    if (!garbageLength) cut.insert(cut.end(), whole.end() - 4, whole.end());
    writeFile(b.exchange / kName, cut);
    const fs::path kept = b.data / "damaged" / kName;

    FilesTally grace = b.run();
    EXPECT_EQ(grace.failures, 0) << b.console;
    EXPECT_TRUE(
        b.says("Файл '20240115.d01' неполон: его данные обрываются; он оставлен на "
               "оборудовании до следующего запуска"))
        << b.console;
    EXPECT_FALSE(b.says("повреждён")) << b.console;
    EXPECT_FALSE(b.says("выделения памяти")) << b.console;
    EXPECT_FALSE(fs::exists(kept));

    FilesTally cutShort = b.run();
    EXPECT_EQ(cutShort.failures, 1) << b.console;
    EXPECT_TRUE(
        b.says("Файл '20240115.d01' неполон: его данные обрываются, а сам он не "
               "изменился с прошлого запуска; его копия сохранена в '" +
               kept.string() + "': файл оставлен на оборудовании"))
        << b.console;
    EXPECT_EQ(readFile(kept), std::string(cut.begin(), cut.end()));
    EXPECT_TRUE(fs::exists(b.exchange / kName));

    int fetched = b.fetches;
    FilesTally skipped = b.run();
    EXPECT_EQ(skipped.failures, 1);
    EXPECT_EQ(b.fetches, fetched) << "taken again while unchanged";
    EXPECT_TRUE(b.says("неполон: его данные обрываются, а сам он не изменился")) << b.console;
    EXPECT_EQ(b.lines(), 0u);

    writeFile(b.exchange / kName, whole);
    FilesTally done = b.run();
    EXPECT_EQ(done.failures, 0) << b.console;
    EXPECT_EQ(b.lines(), 300u);
    EXPECT_TRUE(fs::is_empty(b.data / "damaged"));
  }
}

// A stopped run left a copy that came cut short (its entry fetched): the
// next run asks the exchange before it calls it anything. Grown there since:
// the copy goes and the file is left for the next run, which takes it whole,
// once. Unchanged: left for a run of grace (its listing does not take it
// again meanwhile), no failure, nothing kept.
TEST(Settle, AResumedCopyCutShortIsJudgedByTheExchange) {
  for (bool grown : {true, false}) {
    SCOPED_TRACE(grown);
    Bench b;
    const Bytes whole = callFile(60, 4);
    const Bytes part = prefix(whole, whole.size() / 2);
    writeFile(b.exchange / kName, grown ? whole : part);
    {
      Journal journal;
      ASSERT_TRUE(journal.open(b.data.string()));
      JournalEntry* e = journal.recordTaken(kName, 'a', part.size(), "");
      ASSERT_NE(e, nullptr);
      fs::path copy = b.data / e->copy;
      writeFile(copy, part);
      uint32_t crc = 0;
      uint32_t length = 0;
      ASSERT_TRUE(readGzipTrailer(copy.string(), crc, length));
      ASSERT_TRUE(journal.recordLocal(*e, crc, length));
    }
    FilesTally tally = b.run();
    EXPECT_EQ(tally.failures, 0) << b.console;
    EXPECT_EQ(b.says(kWriting), grown) << b.console;
    EXPECT_EQ(b.says("Файл '20240115.d01' неполон: его данные обрываются; он оставлен"), !grown)
        << b.console;
    EXPECT_FALSE(b.says("повреждён")) << b.console;
    EXPECT_EQ(b.fetches, 0) << "taken again by the run that left it";
    EXPECT_EQ(b.lines(), 0u);
    EXPECT_TRUE(fs::exists(b.exchange / kName));
    EXPECT_FALSE(fs::exists(b.data / "damaged" / kName));
    if (!grown) continue;
    FilesTally next = b.run();
    EXPECT_EQ(next.failures, 0) << b.console;
    EXPECT_EQ(b.lines(), 60u);
    EXPECT_FALSE(fs::exists(b.exchange / kName));
  }
}

// A power cut kept the last page of a copy the journal records as fetched
// (its trailer still the recorded one) and lost pages before it. The copy is
// not the file: it goes, and the exchange's file is taken again and
// converted once, never kept as damaged.
TEST(Settle, AResumedCopyAPowerCutToreIsTakenAgainNotKeptAsDamaged) {
  struct Case {
    const char* what;
    size_t from, to;  // the bytes lost (zeros); to 0: up to the trailer
  } cases[] = {{"its first page", 0, 4096}, {"a page inside", 4096, 8192},
               {"all but the trailer", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    const Bytes whole = callFile(3000, 5);
    ASSERT_GT(whole.size(), 3 * 4096u);
    writeFile(b.exchange / kName, whole);
    {
      Journal journal;
      ASSERT_TRUE(journal.open(b.data.string()));
      JournalEntry* e = journal.recordTaken(kName, 'a', whole.size(), "");
      ASSERT_NE(e, nullptr);
      Bytes torn = whole;
      std::fill(torn.begin() + static_cast<long>(c.from),
                torn.begin() + static_cast<long>(c.to != 0 ? c.to : torn.size() - 8), 0);
      writeFile(b.data / e->copy, torn);
      uint32_t crc = 0;
      uint32_t length = 0;
      ASSERT_TRUE(readGzipTrailer((b.data / e->copy).string(), crc, length));
      ASSERT_TRUE(journal.recordLocal(*e, crc, length));
    }
    FilesTally tally = b.run();
    EXPECT_EQ(tally.failures, 0) << b.console;
    EXPECT_FALSE(b.says("повреждён")) << b.console;
    EXPECT_EQ(b.fetches, 1);
    EXPECT_EQ(b.lines(), 3000u);
    EXPECT_FALSE(fs::exists(b.exchange / kName));
    EXPECT_FALSE(fs::exists(b.data / "damaged"));
    for (const auto& e : fs::directory_iterator(b.data)) {
      EXPECT_EQ(e.path().extension(), ".txt") << e.path();
    }
  }
}

// A copy's removal that a power cut undid after the journal let go of it:
// a copy (or a transfer's side file) of the program's own name that no
// unfinished entry names is removed by the next run, with no failure. The
// copy of an entry another exchange's program left waits for it, and a file
// whose name only looks like one stays.
TEST(Settle, CopiesNoEntryNamesAreRemovedNamedOnesStay) {
  Bench b;
  std::string othersCopy;
  {
    Journal journal;
    ASSERT_TRUE(journal.open(b.data.string(), "0123456789abcdef"));
    JournalEntry* e = journal.recordTaken(kName, 'a', 10, "");
    ASSERT_NE(e, nullptr);
    othersCopy = e->copy;
  }
  const Bytes some = callFile(5, 1);
  const std::vector<std::string> stray = {".vk4820-00000000deadbeef.copy",
                                          ".vk4820-00000000deadbeef.copy.4242.part"};
  const std::vector<std::string> kept = {othersCopy, ".vk4820-notes.copy", "keep.copy"};
  for (const std::string& name : stray) writeFile(b.data / name, some);
  for (const std::string& name : kept) writeFile(b.data / name, some);
  FilesTally tally = b.run();
  EXPECT_EQ(tally.failures, 0) << b.console;
  for (const std::string& name : stray) EXPECT_FALSE(fs::exists(b.data / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(b.data / name)) << name;
}
