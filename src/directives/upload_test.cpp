#include "directives/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/test_stop.h"
#include "calldata/test_support.h"
#include "directives/package.h"
#include "road/fake_exchange.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using testsupport::MemoryTempScope;
using testsupport::TempDir;
namespace fs = std::filesystem;

using testsupport::gunzipFile;

namespace {

const char* const kExchangeId = "0123456789abcdef";

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

DirectiveList listOf(const char* directive) {
  DirectiveList list;
  EXPECT_NE(parseDirective(list, directive), nullptr) << directive;
  return list;
}

// An outbox with two packages for this exchange, the outbox an earlier
// version left in the working folder with one of its own, and the run's new
// list: four packages that reach the exchange in this order.
struct Bench {
  Bench() {
    fs::create_directories(task);
    fs::create_directories(outbox);
    fs::create_directories(oldOutbox);
    seed(outbox, 1, "00000010.tsk", "aaaaaaa1", kExchangeId, 0);
    seed(outbox, 2, "00000020.tsk", "aaaaaaa2", kExchangeId, 1);
    seed(oldOutbox, 1, "00000030.tsk", "aaaaaaa3", "", 2);
  }

  void seed(const fs::path& folder, uint32_t sequence, const char* name, const char* token,
            const char* exchange, size_t list) {
    OutboxEntry entry;
    entry.sequence = sequence;
    entry.name = name;
    entry.token = token;
    entry.exchange = exchange;
    int32_t size = 0;
    ASSERT_EQ(writePackageFile((folder / outboxFileName(entry)).string(), lists[list], size),
              kPackageWritten);
  }

  // One run; with the new list or without. The exchange's faults are set by prepare.
  UploadResult run(bool withList, void (*prepare)(FakeExchange&) = nullptr) const {
    FakeExchange exchange(task);
    exchange.arrivals = arrivals;
    if (prepare != nullptr) prepare(exchange);
    UploadRequest request;
    request.list = withList ? &lists[3] : nullptr;
    request.place = OutboxPlace{outbox.string(), oldOutbox.string(), kExchangeId, former};
    return uploadDirectives(exchange, request);
  }

  std::string former;  // what this copy's packages carried before it had an identity
  TempDir root;
  fs::path task = root.path() / "task";
  fs::path outbox = root.path() / "outbox";
  fs::path oldOutbox = root.path() / "old";
  fs::path arrivals = root.path() / "arrivals";
  const DirectiveList lists[4] = {listOf("/s=1001:1"), listOf("/u=1002:2"), listOf("/r=1003:3"),
                                  listOf("/s=1004:4")};
};

// Every package reached the exchange under its final name once, in its
// order; nothing else is there, and nothing waits any more.
void expectDeliveredOnceInOrder(const Bench& bench) {
  std::vector<std::string> arrived;
  {
    std::ifstream in(bench.arrivals);
    for (std::string line; std::getline(in, line);) arrived.push_back(line);
  }
  ASSERT_EQ(arrived.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(gunzipFile(bench.task / arrived[i]), packageBytes(bench.lists[i]))
        << "package " << i << " arrived as " << arrived[i];
  }
  EXPECT_EQ(namesIn(bench.task), std::set<std::string>(arrived.begin(), arrived.end()));
  EXPECT_TRUE(namesIn(bench.outbox).empty());
  EXPECT_FALSE(fs::exists(bench.oldOutbox));
}

// Every point the delivery may stop at, the exchange's put halfway too.
const std::vector<std::string> kPoints = stopPointsOn("delivery");

// The points a whole run passes, in order.
std::vector<std::string> gPassed;
void notePass(const char* step) { gPassed.push_back(step); }

}  // namespace

// Every stop point of the delivery x each of its passes: the run is stopped
// there, as if killed; the next run (with the list again if the stopped one
// had not taken it yet) delivers every package once, in order.
TEST(UploadStops, StoppedAtEveryPointTheNextRunDeliversEachPackageOnceInOrder) {
  MemoryTempScope memory;
  std::vector<std::string> passed;
  {
    Bench bench;
    LogCapture console;
    gPassed.clear();
    setTestStopObserver(&notePass);
    EXPECT_EQ(bench.run(true), UploadResult::delivered);
    setTestStopObserver(nullptr);
    passed.swap(gPassed);
    expectDeliveredOnceInOrder(bench);
  }
  int cases = 0;
  for (const std::string& point : kPoints) {
    int n = 0;
    bool taken = false;
    for (const std::string& at : passed) {
      if (at != point) {
        taken = taken || at == "package-taken";
        continue;
      }
      std::string stop = point + ":" + std::to_string(++n);
      SCOPED_TRACE(stop);
      Bench bench;
      EXPECT_EXIT(
          {
            LogCapture console;
            armTestStop(stop);
            bench.run(true);
          },
          ::testing::ExitedWithCode(99), "");
      LogCapture console;
      // Stopped at its taking, the package waits in the outbox already.
      bool waits = taken || at == "package-taken";
      EXPECT_EQ(bench.run(!waits), UploadResult::delivered) << console.take();
      expectDeliveredOnceInOrder(bench);
      ++cases;
    }
    // A point the delivery no longer passes is a point this table no longer tests.
    EXPECT_GT(n, 0) << point;
  }
  EXPECT_GE(cases, 14);
}

// The exchange refuses or cuts off one call: the run says what is not
// delivered and keeps it waiting; the plain run after it delivers the rest,
// each package once and in order.
// A package this copy made before it had an identity of its own goes out as
// its own, in its order.
TEST(UploadExchanges, APackageOfTheFormerIdentityGoesOutAsThisCopysOwn) {
  Bench bench;
  const char* former = "fedcba9876543210";
  ASSERT_TRUE(fs::remove(bench.outbox / outboxFileName({2, "00000020.tsk", "aaaaaaa2", kExchangeId})));
  bench.seed(bench.outbox, 2, "00000020.tsk", "aaaaaaa2", former, 1);
  bench.former = former;
  EXPECT_EQ(bench.run(true), UploadResult::delivered);
  expectDeliveredOnceInOrder(bench);
}

TEST(UploadStops, AFailingCallOfTheExchangeKeepsThePackagesForTheNextRun) {
  using Call = FakeExchange::Call;
  struct Case {
    const char* what;
    void (*prepare)(FakeExchange&);
    UploadResult result;
    bool listTaken;
  };
  MemoryTempScope memory;
  const Case cases[] = {
      {"put refused", [](FakeExchange& e) { e.failCall(Call::put, 1); }, UploadResult::notSent,
       true},
      {"put cut off", [](FakeExchange& e) { e.failCall(Call::put, 1, false); },
       UploadResult::notSent, true},
      {"the new package's put refused", [](FakeExchange& e) { e.failCall(Call::put, 4); },
       UploadResult::notSent, true},
      {"rename refused", [](FakeExchange& e) { e.failCall(Call::rename, 1); },
       UploadResult::notRenamed, true},
      {"3rd rename refused", [](FakeExchange& e) { e.failCall(Call::rename, 3); },
       UploadResult::notRenamed, true},
      {"rename and removal of the temporary refused",
       [](FakeExchange& e) {
         e.failCall(Call::rename, 1);
         e.failCall(Call::remove, 1);
       },
       UploadResult::notRenamed, true},
      {"first listing fails", [](FakeExchange& e) { e.failCall(Call::list, 1, false); },
       UploadResult::notListed, true},
      {"listing after the put fails", [](FakeExchange& e) { e.failCall(Call::list, 2, false); },
       UploadResult::notListed, true},
      {"listing after the rename fails", [](FakeExchange& e) { e.failCall(Call::list, 3, false); },
       UploadResult::notListed, true},
      {"task directory missing", [](FakeExchange& e) { e.missingDirectory = true; },
       UploadResult::noTaskDirectory, true},
      {"session lost", [](FakeExchange& e) { e.sessionLost = true; }, UploadResult::connectionLost,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    LogCapture console;
    EXPECT_EQ(bench.run(true, c.prepare), c.result);
    std::string said = console.take();
    EXPECT_NE(said.find("Директивы не доставлены, файл директив сохранён: '"), std::string::npos)
        << said;
    // Only a refusal of the server tells of a missing directory.
    EXPECT_EQ(said.find("Рабочий каталог директив на FTP отсутствует.\n") != std::string::npos,
              c.result == UploadResult::noTaskDirectory)
        << said;
    EXPECT_EQ(bench.run(!c.listTaken), UploadResult::delivered) << console.take();
    expectDeliveredOnceInOrder(bench);
  }
}

namespace {

// A file no one, root included, removes or renames while this lives (as a
// file a scanner holds on Windows).
class Undeletable {
 public:
  explicit Undeletable(const fs::path& path) : path_(path) { held_ = setFlag(true); }
  ~Undeletable() { release(); }
  Undeletable(const Undeletable&) = delete;
  Undeletable& operator=(const Undeletable&) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) setFlag(false);
    held_ = false;
  }

 private:
  bool setFlag(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  fs::path path_;
  bool held_ = false;
};

std::vector<std::string> arrivalsOf(const Bench& bench) {
  std::vector<std::string> arrived;
  std::ifstream in(bench.arrivals);
  for (std::string line; std::getline(in, line);) arrived.push_back(line);
  return arrived;
}

// The exchange takes every package it has, as it does in its own time.
void exchangeTakesItsPackages(const Bench& bench) {
  for (const std::string& name : namesIn(bench.task)) fs::remove(bench.task / name);
}

}  // namespace

// The first package's outbox file cannot be removed once it is delivered.
// Its delivery is recorded, the newer packages go out after it, and it is
// never sent again, not even once the exchange has taken its packages; when
// its file can go at last, it goes, and the record with it. Without the
// record too, nothing newer is sent before it.
TEST(UploadStops, ADeliveredPackageWhoseFileStaysIsNeverSentAgain) {
  struct Case {
    const char* what;
    bool recordFails;
  };
  const Case cases[] = {{"removal fails", false}, {"removal and record fail", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    fs::path first = bench.outbox / outboxFileName({1, "00000010.tsk", "aaaaaaa1", kExchangeId});
    fs::path record = bench.outbox / "delivered.txt";
    Undeletable held(first);
    if (!held.held()) GTEST_SKIP() << "the file system cannot make a file undeletable here";
    if (c.recordFails) fs::create_directories(record / "x");
    LogCapture console;
    UploadResult result = bench.run(true);
    std::string said = console.take();
    if (!c.recordFails) {
      EXPECT_EQ(result, UploadResult::delivered) << said;
      EXPECT_EQ(arrivalsOf(bench).size(), 4u) << said;
      EXPECT_TRUE(fs::exists(first));
      exchangeTakesItsPackages(bench);
      EXPECT_EQ(bench.run(false), UploadResult::delivered) << console.take();
      EXPECT_EQ(arrivalsOf(bench).size(), 4u) << "sent again after newer packages";
      held.release();
      EXPECT_EQ(bench.run(false), UploadResult::delivered) << console.take();
      EXPECT_EQ(arrivalsOf(bench).size(), 4u);
      EXPECT_TRUE(namesIn(bench.outbox).empty());
      continue;
    }
    EXPECT_EQ(result, UploadResult::notRecorded) << said;
    EXPECT_NE(said.find("доставка не записана"), std::string::npos) << said;
    EXPECT_EQ(arrivalsOf(bench).size(), 1u) << "a newer package went out before it was settled";
    held.release();
    fs::remove_all(record);
    EXPECT_EQ(bench.run(false), UploadResult::delivered) << console.take();
    expectDeliveredOnceInOrder(bench);
  }
}
