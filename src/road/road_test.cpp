#include "road/road.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/run_options.h"
#include "base/test_stop.h"
#include "calldata/test_support.h"
#include "platform/files.h"
#include "road/fake_exchange.h"
#include "road/journal.h"
#include "road/journal_records.h"
#include "road/local_directory.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const uint32_t kJan15 = 1705308864;  // 2024-01-15 11:54:24 MSK

// A call-data file of count calls over three days; seed keeps its lines apart
// from every other file's.
std::vector<Bytes> callRecords(uint32_t count, uint32_t seed) {
  std::vector<Bytes> records;
  for (uint32_t i = 0; i < count; ++i) {
    RecordFields s;
    s.time = kJan15 + i * (3 * 86400 / count) + seed * 7;
    s.duration1Ms = 1000 * (i + 100 * seed);
    records.push_back(record(s));
  }
  return records;
}

Bytes callFile(uint32_t count, uint32_t seed) {
  return gzipBytes(content(callRecords(count, seed)));
}

// Every line of the day files (with its day file's name) and how often it is there.
using Lines = std::map<std::string, int>;

Lines dayLines(const fs::path& dir, int& broken) {
  Lines lines;
  broken = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".txt") continue;
    std::string text = readFile(e.path());
    size_t at = 0;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      ++lines[e.path().filename().string() + ": " + text.substr(at, end - at)];
    }
    if (at != text.size()) ++broken;
  }
  return lines;
}

// What is in a folder besides the day files.
std::set<std::string> otherThanDayFiles(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".txt") names.insert(e.path().filename().string());
  }
  return names;
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

const uint32_t kCalls[] = {60, 45, 80};

// A run's bench: the exchange's folder and the data directory. Mode l finds
// its files in the data directory, the others on the exchange; a group has
// three files and a damaged one.
struct Bench {
  Bench(char runMode, bool group) : mode(runMode) {
    fs::create_directories(exchange);
    fs::create_directories(data);
    size_t count = group ? 3 : 1;
    for (size_t i = 0; i < count; ++i) {
      good.push_back(nameOf(i));
      writeFile(inbox() / nameOf(i), callFile(kCalls[i], static_cast<uint32_t>(i + 1)));
    }
    if (group) {
      damaged = mode == 'l' ? "z.dat" : "z.d04";
      writeFile(inbox() / damaged, Bytes{'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'});
    }
  }

  std::string nameOf(size_t i) const {
    return std::string(1, static_cast<char>('a' + i)) + (mode == 'l' ? ".dat" : ".d0") +
           (mode == 'l' ? "" : std::to_string(i + 1));
  }
  fs::path inbox() const { return mode == 'l' ? data : exchange; }

  FilesTally run() const {
    RunOptions options;
    options.dataDir = data.string();
    options.mode = mode;
    DownloadSettings settings;
    settings.conversion = conversionSettings(options);
    settings.deleteRemote = mode == 'a' || mode == 'e';
    settings.mode = mode;
    settings.settleInterval = std::chrono::milliseconds(0);
    if (mode == 'l') return processLocalDirectory(settings.conversion);
    FakeExchange fake(exchange);
    if (refuseDeletions) fake.refusedDeletions.insert(good.begin(), good.end());
    if (arrange) arrange(fake);
    return takeExchangeFiles(fake, settings);
  }

  bool refuseDeletions = false;  // the exchange refuses every DELE
  std::function<void(FakeExchange&)> arrange;  // what the exchange does in each run

  char mode;
  TempDir root;
  fs::path exchange = root.path() / "exchange";
  fs::path data = root.path() / "data";
  std::vector<std::string> good;  // names of the files whose calls are read
  std::string damaged;            // a file that cannot be unpacked, or none
};

// The lines of the i-th file, from a whole run that took it alone.
const Lines& linesOfFile(size_t i) {
  static std::map<size_t, Lines> known;
  auto found = known.find(i);
  if (found != known.end()) return found->second;
  TempDir d;
  writeFile(d.path() / "x.dat", callFile(kCalls[i], static_cast<uint32_t>(i + 1)));
  RunOptions options;
  options.dataDir = d.path().string();
  {
    LogCapture console;
    EXPECT_EQ(processLocalDirectory(conversionSettings(options)).failures, 0);
  }
  int broken = 0;
  return known[i] = dayLines(d.path(), broken);
}

// How often a run that is not stopped passes each stop point.
std::map<std::string, int> gPasses;
void countPass(const char* step) { ++gPasses[step]; }

std::map<std::string, int> passesOf(char mode, bool group) {
  Bench bench(mode, group);
  LogCapture console;
  gPasses.clear();
  setTestStopObserver(&countPass);
  bench.run();
  setTestStopObserver(nullptr);
  return gPasses;
}

// Every point a file's road may stop at, in the order a run meets them.
const std::vector<std::string> kPoints = stopPointsOn("file");
// Where a road stops that meets a file changed on the exchange after its
// conversion (or taken by another program): the points above and these.
const std::vector<std::string> kChangedPoints = stopPointsOn("changed");
// Before them nothing of a file is durable: a mode that converts again on
// every run (v, l) may not have any call twice either.
const std::set<std::string> kBeforeDurable = {"taken",     "transferred", "local",
                                              "appending", "appended",    "synced"};

// Each call of the bench's files in the day files: every line of a file as
// often as its first (once; twice only where the mode converts the file on
// every run and the stopped run had made it durable), no other line, no half
// line.
void expectEveryCallOnce(const Bench& bench, const std::string& point, bool runsAgain = false) {
  int broken = 0;
  Lines found = dayLines(bench.data, broken);
  EXPECT_EQ(broken, 0);
  size_t expectedLines = 0;
  for (size_t i = 0; i < bench.good.size(); ++i) {
    const Lines& lines = linesOfFile(i);
    int times = found[lines.begin()->first];
    bool again = (bench.mode == 'v' && kBeforeDurable.count(point) == 0) ||
                 (bench.mode == 'l' && bench.good.size() > 1);
    if (runsAgain && (bench.mode == 'v' || bench.mode == 'l')) {
      // Modes v and l convert their files on every run: a whole number of times.
      EXPECT_GE(times, 1) << bench.good[i];
    } else {
      EXPECT_TRUE(times == 1 || (again && times == 2)) << bench.good[i] << " x" << times;
    }
    int wrong = 0;
    for (const auto& l : lines) wrong += found[l.first] != times;
    EXPECT_EQ(wrong, 0) << bench.good[i] << ": lines not there " << times << " times";
    expectedLines += lines.size() * static_cast<size_t>(times);
  }
  size_t all = 0;
  for (const auto& l : found) all += static_cast<size_t>(l.second);
  EXPECT_EQ(all, expectedLines);
}

// What the exchange and the data directory hold once the road is over.
void expectRoadOver(const Bench& bench) {
  std::set<std::string> exchangeKeeps;
  std::set<std::string> dataKeeps;
  if (bench.mode == 'v') exchangeKeeps.insert(bench.good.begin(), bench.good.end());
  if (bench.mode == 'l') dataKeeps.insert(bench.good.begin(), bench.good.end());
  if (!bench.damaged.empty()) {
    (bench.mode == 'l' ? dataKeeps : exchangeKeeps).insert(bench.damaged);
    if (bench.mode != 'l') dataKeeps.insert("damaged");
  }
  EXPECT_EQ(namesIn(bench.exchange), exchangeKeeps);
  // No local copy, side file or journal stranded.
  EXPECT_EQ(otherThanDayFiles(bench.data), dataKeeps);
  if (!bench.damaged.empty() && bench.mode != 'l') {
    std::set<std::string> kept = {bench.damaged, bench.damaged + ".listed"};
    EXPECT_EQ(namesIn(bench.data / "damaged"), kept);
  }
}

// Runs the bench stopped, as if killed, at the stop named (a child process).
void stopRunAt(const Bench& bench, const std::string& stop) {
  EXPECT_EXIT(
      {
        LogCapture console;
        armTestStop(stop);
        bench.run();
      },
      ::testing::ExitedWithCode(99), "");
}

}  // namespace

// Every stop point of the road x the modes x a file alone or a group: the
// run is stopped, as if killed, at each pass of the point in turn; the next
// run finishes the work.
TEST(RoadStops, StoppedAtEveryPointTheNextRunLeavesEveryCallOnceAndNothingStranded) {
  ZoneScope zone{"MSK-3"};
  MemoryTempScope memory;
  int cases = 0;
  std::set<std::string> pointsMet;
  for (char mode : {'a', 'v', 'e', 'l'}) {
    for (bool group : {false, true}) {
      std::map<std::string, int> passed = passesOf(mode, group);
      for (const std::string& point : kPoints) {
        int passes = passed[point];
        if (passes > 0) pointsMet.insert(point);
        for (int n = 1; n <= passes; ++n) {
          std::string stop = point + ":" + std::to_string(n);
          SCOPED_TRACE(std::string("mode ") + mode + (group ? ", group, " : ", alone, ") + stop);
          Bench bench(mode, group);
          stopRunAt(bench, stop);
          {
            LogCapture console;
            bench.run();
          }
          expectEveryCallOnce(bench, point);
          expectRoadOver(bench);
          ++cases;
        }
      }
    }
  }
  // A point the road no longer passes is a point this table no longer tests.
  EXPECT_EQ(pointsMet.size(), kPoints.size());
  EXPECT_GT(cases, 60);
}

// A second fault: the run is stopped at each pass of each point, then the
// next run's recovery meets a failure of one of its steps (a copy that cannot
// be removed, a day file that cannot be cut, a file the stopped run made that
// cannot be removed, the journal that cannot be read or written, a deletion
// the exchange refuses); that run may end with failures, but loses nothing
// and doubles nothing, and a plain run after it finishes the work.
TEST(RoadStops, ASecondFaultWhileRecoveringLosesNothingAndThePlainRunAfterFinishes) {
  ZoneScope zone{"MSK-3"};
  MemoryTempScope memory;
  struct Fault {
    const char* what;
    FileCall call;  // FileCall::count: the exchange refuses the deletions instead
    int nth;
  };
  const Fault faults[] = {
      {"remove", FileCall::remove, 1},         {"remove, 2nd", FileCall::remove, 2},
      {"truncate", FileCall::truncate, 1},     {"journal read", FileCall::read, 1},
      {"journal write", FileCall::journalWrite, 1},
      {"journal write, 2nd", FileCall::journalWrite, 2},
      {"DELE refused", FileCall::count, 0},
  };
  int cases = 0;
  for (char mode : {'a', 'v', 'e', 'l'}) {
    for (bool group : {false, true}) {
      std::map<std::string, int> passed = passesOf(mode, group);
      for (const std::string& point : kPoints) {
        for (int n = 1; n <= passed[point]; ++n) {
          std::string stop = point + ":" + std::to_string(n);
          for (const Fault& fault : faults) {
            SCOPED_TRACE(std::string("mode ") + mode + (group ? ", group, " : ", alone, ") + stop +
                         ", then " + fault.what);
            Bench bench(mode, group);
            stopRunAt(bench, stop);
            {
              LogCapture console;
              if (fault.call == FileCall::count) {
                bench.refuseDeletions = true;
              } else {
                armFileFault(fault.call, fault.nth);
              }
              bench.run();
              if (fault.call != FileCall::count) armFileFault(fault.call, 0);
              bench.refuseDeletions = false;
            }
            {
              LogCapture console;
              bench.run();
            }
            expectEveryCallOnce(bench, point, true);
            expectRoadOver(bench);
            ++cases;
          }
        }
      }
    }
  }
  EXPECT_GT(cases, 400);
}

// A run that is not stopped leaves the same: the table's checks hold of it.
TEST(RoadStops, AWholeRunOfEachModeLeavesEveryCallOnce) {
  ZoneScope zone{"MSK-3"};
  for (char mode : {'a', 'v', 'e', 'l'}) {
    for (bool group : {false, true}) {
      SCOPED_TRACE(std::string("mode ") + mode + (group ? ", group" : ", alone"));
      Bench bench(mode, group);
      LogCapture console;
      FilesTally tally = bench.run();
      EXPECT_EQ(tally.converted, static_cast<int32_t>(bench.good.size()));
      expectEveryCallOnce(bench, "taken");
      expectRoadOver(bench);
    }
  }
}

// The journal the program before this one left, stopped after k.d01 was
// durable but before its deletion on the exchange, and while m.d02 was
// coming: the road takes it over, deletes k.d01 without converting it again,
// and takes m.d02 anew from the listing.
TEST(RoadStops, AStoppedRunsJournalOfTheFormerFormatIsTakenOver) {
  ZoneScope zone{"MSK-3"};
  Bench bench('a', false);
  fs::remove(bench.exchange / "a.d01");
  writeFile(bench.exchange / "k.d01", Bytes{'c', 'o', 'n', 'v', 'e', 'r', 't', 'e', 'd', '!'});
  writeFile(bench.exchange / "m.d02", callFile(kCalls[0], 1));
  writeFile(bench.data / "k.d01", Bytes{'c', 'o', 'n', 'v', 'e', 'r', 't', 'e', 'd', '!'});
  writeFile(bench.data / "m.d02.4321.part", Bytes{0x1f, 0x8b});
  writeFile(bench.data / "20240115.txt", Bytes{'k', '\r', '\n'});
  fs::copy_file(fs::path(VK_TESTDATA_DIR) / "road" / "testdata" / "stopped-before-deletion.journal",
                bench.data / Journal::kFileName);

  LogCapture console;
  FilesTally tally = bench.run();
  std::string said = withoutStamps(console.take());
  EXPECT_EQ(tally.failures, 0) << said;
  EXPECT_EQ(tally.converted, 1) << said;
  EXPECT_NE(said.find("переписан в формате версии 4"), std::string::npos) << said;
  EXPECT_NE(said.find("Незавершённая обработка файла 'k.d01'"), std::string::npos) << said;
  EXPECT_TRUE(namesIn(bench.exchange).empty());
  EXPECT_TRUE(otherThanDayFiles(bench.data).empty());
  int broken = 0;
  Lines found = dayLines(bench.data, broken);
  Lines expected = linesOfFile(0);
  ++expected["20240115.txt: k"];
  EXPECT_TRUE(found == expected);
}

namespace {

// The day files of the i-th file converted alone: each one's text.
std::map<std::string, std::string> dayTextsOfFile(size_t i) {
  TempDir d;
  writeFile(d.path() / "x.dat", callFile(kCalls[i], static_cast<uint32_t>(i + 1)));
  RunOptions options;
  options.dataDir = d.path().string();
  LogCapture console;
  EXPECT_EQ(processLocalDirectory(conversionSettings(options)).failures, 0);
  std::map<std::string, std::string> texts;
  for (const auto& e : fs::directory_iterator(d.path())) {
    if (e.path().extension() == ".txt") texts[e.path().filename().string()] = readFile(e.path());
  }
  return texts;
}

// One record of a journal of format 2 (kinds by name, files by name).
std::string formerRecord(const std::vector<std::string>& fields) {
  std::string payload;
  for (const std::string& f : fields) payload += (payload.empty() ? "" : "\t") + f;
  return journalrecords::checksumText(payload) + " " + payload + "\n";
}

}  // namespace

// The program before this one took a group, appended its lines and synced
// them, and its commit of the durable records was torn after the first file
// (a full disk, a power cut). Its one size per day file for the whole group
// does not tell where the durable file's lines end: the road stops with
// nothing cut and nothing deleted, run after run, and every call stays in
// its day file once.
TEST(RoadStops, AFormerProgramsGroupTornAfterItsFirstDurableFileLosesNoCall) {
  ZoneScope zone{"MSK-3"};
  Bench bench('a', true);
  std::string journal = "vk4820-journal 2\n";
  std::map<std::string, std::string> days;
  for (size_t i = 0; i < bench.good.size(); ++i) {
    const std::string& name = bench.good[i];
    Bytes packed = callFile(kCalls[i], static_cast<uint32_t>(i + 1));
    writeFile(bench.data / name, packed);  // the former programs' copies had the file's name
    uint32_t crc = 0, length = 0;
    for (int k = 3; k >= 0; --k) {
      crc = crc << 8 | packed[packed.size() - 8 + static_cast<size_t>(k)];
      length = length << 8 | packed[packed.size() - 4 + static_cast<size_t>(k)];
    }
    journal += formerRecord({"taken", name, "a", std::to_string(packed.size()), ""});
    journal += formerRecord({"fetched", name, std::to_string(crc), std::to_string(length)});
  }
  for (size_t i = 0; i < bench.good.size(); ++i) {
    std::vector<std::string> appending = {"appending", bench.good[i]};
    for (const auto& day : dayTextsOfFile(i)) {
      appending.push_back(day.first);
      appending.push_back("-");  // measured once for the group: none was there
      days[day.first] += day.second;
    }
    journal += formerRecord(appending);
  }
  journal += formerRecord({"durable", bench.good[0]}) + "1c0ffee5 durable\t" + bench.good[1];
  writeFile(bench.data / Journal::kFileName, Bytes(journal.begin(), journal.end()));
  for (const auto& day : days) {
    writeFile(bench.data / day.first, Bytes(day.second.begin(), day.second.end()));
  }
  std::set<std::string> listed = namesIn(bench.exchange);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    LogCapture console;
    FilesTally tally = bench.run();
    std::string said = withoutStamps(console.take());
    EXPECT_GT(tally.failures, 0) << said;
    EXPECT_NE(said.find("из прерванного запуска не убраны"), std::string::npos) << said;
    EXPECT_NE(said.find("надёжно записанных строк файла '" + bench.good[0] + "'"),
              std::string::npos)
        << said;
    EXPECT_EQ(namesIn(bench.exchange), listed);
    expectEveryCallOnce(bench, "durable");
  }
}

namespace {

// What the exchange does to a.d01 while the road goes.
enum class Change { rewrittenAfterTransfer, grownBeforeDeletion, takenBeforeDeletion };

// The bench's runs: a.d01 is rewritten with its calls and more (or taken by
// another program) as change says. before: runs done before the one looked at.
struct ChangedBench {
  ChangedBench(Change change, bool group) : bench('a', group) {
    fs::create_directories(pending);
    std::vector<Bytes> grown = callRecords(kCalls[0], 1);
    for (const Bytes& r : callRecords(30, 9)) grown.push_back(r);
    grownFile = gzipBytes(content(grown, "ATS2"));
    writeFile(pending / "a.d01", grownFile);
    using Call = FakeExchange::Call;
    fs::path from = pending;
    bench.arrange = [change, from](FakeExchange& fake) {
      if (change == Change::rewrittenAfterTransfer) fake.replaceBefore(Call::list, 2, from);
      if (change == Change::grownBeforeDeletion) fake.replaceBefore(Call::fileInfo, 1, from);
      if (change == Change::takenBeforeDeletion) fake.changeBefore(Call::fileInfo, 1, "a.d01");
    };
  }
  // Runs until the exchange holds nothing the road takes (a few runs at most).
  void runToTheEnd() {
    LogCapture console;
    for (int i = 0; i < 4 && fs::exists(bench.exchange / "a.d01"); ++i) bench.run();
    for (int i = 0; i < 2; ++i) bench.run();  // the other files' deletions, if stopped
  }
  // Every call a.d01 ever held (the longer file's, once it came), and the
  // other files', each once in the day files; nothing stranded.
  void expectEveryCallOnce(const std::string& where) {
    bool rewritten = !fs::exists(pending / "a.d01");
    Lines expected;
    for (size_t i = 1; i < bench.good.size(); ++i) {
      for (const auto& l : linesOfFile(i)) expected[l.first] = 1;
    }
    TempDir d;
    writeFile(d.path() / "a.dat", rewritten ? grownFile : callFile(kCalls[0], 1));
    RunOptions options;
    options.dataDir = d.path().string();
    {
      LogCapture console;
      processLocalDirectory(conversionSettings(options));
    }
    int broken = 0;
    for (const auto& l : dayLines(d.path(), broken)) expected[l.first] = 1;
    Lines found = dayLines(bench.data, broken);
    EXPECT_EQ(broken, 0) << where;
    EXPECT_TRUE(found == expected)
        << where << ": " << found.size() << " lines, " << expected.size() << " expected";
    std::set<std::string> left = namesIn(bench.exchange);
    EXPECT_EQ(left.count("a.d01"), 0u) << where;
    std::set<std::string> dataKeeps;
    if (!bench.damaged.empty()) dataKeeps.insert("damaged");
    EXPECT_EQ(otherThanDayFiles(bench.data), dataKeeps) << where;
  }
  void runsBefore(int before) {
    LogCapture console;
    for (int i = 0; i < before; ++i) bench.run();
  }

  Bench bench;
  fs::path pending = bench.root.path() / "pending";
  Bytes grownFile;  // a.d01 rewritten: its calls, then more
};

}  // namespace

// a.d01 changes on the exchange after its conversion: rewritten with its
// calls and more after its transfer (the listing before the deletions shows
// it) or right before its DELE (only SIZE shows it), or taken by another
// program right before its DELE. The first run and the one after it are
// stopped, as if killed, at every pass of every point; the runs after leave
// every call once, and the file deleted.
TEST(RoadStops, AFileChangedAfterItsConversionGivesEachCallOnceWhereverStopped) {
  ZoneScope zone{"MSK-3"};
  MemoryTempScope memory;
  std::set<std::string> pointsMet;
  int cases = 0;
  for (Change change :
       {Change::rewrittenAfterTransfer, Change::grownBeforeDeletion, Change::takenBeforeDeletion}) {
    for (bool group : {false, true}) {
      for (int before : {0, 1}) {
        std::map<std::string, int> passed;
        {
          ChangedBench plain(change, group);
          plain.runsBefore(before);
          LogCapture console;
          gPasses.clear();
          setTestStopObserver(&countPass);
          plain.bench.run();
          setTestStopObserver(nullptr);
          passed = gPasses;
          plain.runToTheEnd();
          plain.expectEveryCallOnce("not stopped");
        }
        std::vector<std::string> points = kPoints;
        points.insert(points.end(), kChangedPoints.begin(), kChangedPoints.end());
        for (const std::string& point : points) {
          for (int n = 1; n <= passed[point]; ++n) {
            pointsMet.insert(point);
            std::string where = "change " + std::to_string(static_cast<int>(change)) +
                                (group ? ", group" : ", alone") + ", run " +
                                std::to_string(before + 1) + " stopped at " + point + ":" +
                                std::to_string(n);
            SCOPED_TRACE(where);
            ChangedBench b(change, group);
            b.runsBefore(before);
            stopRunAt(b.bench, std::string(point) + ":" + std::to_string(n));
            b.runToTheEnd();
            b.expectEveryCallOnce(where);
            ++cases;
          }
        }
      }
    }
  }
  for (const std::string& point : kChangedPoints) EXPECT_EQ(pointsMet.count(point), 1u) << point;
  EXPECT_GT(cases, 60);
}
