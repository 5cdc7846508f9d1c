#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/test_stop.h"
#include "calldata/convert.h"
#include "calldata/unpack.h"
#include "platform/durable_append.h"
#include "platform/files.h"
#include "road/steps.h"

namespace roadsteps {

namespace {

constexpr size_t kStagedBytes = size_t{16} << 20;  // lines held before they are appended
// A file announcing this much content (its trailer), or packed this large
// (its trailer may then tell the length modulo 4 GiB), is converted on its
// own as it unpacks, its lines in pieces: memory stays constant, and the
// unpacking (ISA-L where the system has it, else zlib) runs on a thread of
// its own beside the decoding. Smaller ones are unpacked whole (libdeflate
// on Linux, faster than any stream for a buffer that small, and no thread to
// start) and staged together, so that a group's lines reach each day file
// in one append.
constexpr uint32_t kConvertedAloneFrom = 8 << 20;
constexpr uint64_t kPackedAloneFrom = (uint64_t{1} << 32) / 1032;
constexpr std::chrono::milliseconds kRecordCopiesEvery{100};

// What the transfer of a member brought.
struct Fetched {
  bool ok = false;
  FtpError error;
  uint32_t crc = 0;  // the copy's gzip trailer
  uint32_t length = 0;
};

struct Member {
  const FtpEntry* listed;
  uint64_t size = 0;
  std::string shownPath;  // the data directory and the file's own name
  std::string copyPath;   // where its copy goes: a name of the program's own
  JournalEntry* entry = nullptr;
  std::unique_ptr<StagedConversion> staged;
  ConvertedBefore converted;  // every record of its content, once staged lines are appended
  Fetched fetched;
};

// Whether a listed file may be taken; its failure is reported.
bool admit(Road& road, Member& member) {
  const FtpEntry& listed = *member.listed;
  const std::string& name = listed.name;
  PathKind localKind = localPathKind(member.shownPath);
  if (localKind == PathKind::other) {
    // A link there could lead a kept copy out of the directory.
    logLine("Получение файла: '%s'...", name.c_str());
    logLine(" -> Ошибка: '%s' - ссылка или не обычный файл\n", member.shownPath.c_str());
    ++road.tally.failures;
    return false;
  }
  // A copy the journal does not know (an operator's, or one kept by /n) must
  // not be taken and converted a second time.
  if (!road.settings.overwriteLocal && localKind != PathKind::missing) {
    logLine("Получение файла: '%s'...", name.c_str());
    logLine(" -> Ошибка #%d '%s'\n", 80, "Файл уже существует");
    ++road.tally.failures;
    return false;
  }
  // /o: the copy that stands under the file's name is replaced by the
  // exchange's file, so it goes.
  if (road.settings.overwriteLocal && localKind == PathKind::regularFile) {
    deleteFile(member.shownPath);
  }
  // Without a size to hold it to, a transfer could run on without end.
  member.size = listed.size;
  if (!listed.sizeKnown && !road.exchange.size(name, member.size)) {
    logLine("Получение файла: '%s'...", name.c_str());
    road.exchange.reportError(road.exchange.lastError());
    ++road.tally.failures;
    return false;
  }
  return true;
}

// Transfers the admitted members one after the other on a thread of their
// own, so that each file is converted while the next one comes and the
// exchange's replies and the conversion share the wait. Only that thread
// speaks to the exchange meanwhile; the journal and the console stay with
// the caller. Without a thread, each transfer is made when it is awaited.
class Transfers {
 public:
  Transfers(Exchange& exchange, std::vector<Member>& members)
      : exchange_(exchange), members_(members) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      // One thread then: the transfers come as they are awaited.
    }
  }
  ~Transfers() { stop(); }
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Waits until member i's transfer is made (its fetched tells how it went).
  void await(size_t i) {
    if (!thread_.joinable()) {
      fetch(members_[i]);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_changed_.wait(lock, [this, i] { return done_ > i; });
  }

  // No transfer begins any more; the one under way ends first.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    thread_.join();
  }

 private:
  void run() {
    for (size_t i = 0; i < members_.size(); ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
      }
      fetch(members_[i]);
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = i + 1;
      done_changed_.notify_all();
    }
  }

  void fetch(Member& member) {
    Fetched& fetched = member.fetched;
    fetched.ok = exchange_.fetch(member.listed->name, member.copyPath, member.size);
    if (!fetched.ok) {
      fetched.error = exchange_.lastError();
      return;
    }
    readGzipTrailer(member.copyPath, fetched.crc, fetched.length);
  }

  Exchange& exchange_;
  std::vector<Member>& members_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  size_t done_ = 0;  // members whose transfer is over
  bool stop_ = false;
  std::thread thread_;
};

// Reports a member's transfer and records its local copy; false when it did not come.
bool received(Road& road, Member& member) {
  const Fetched& fetched = member.fetched;
  JournalEntry& entry = *member.entry;
  logLine("Получение файла: '%s'...", member.listed->name.c_str());
  if (!fetched.ok) {
    road.exchange.reportError(fetched.error);
    ++road.tally.failures;
    if (removeCopy(road, entry)) road.journal.recordFinished(entry);  // nothing of it is here
    return false;
  }
  ++road.tally.files;
  logLine(" -> %s байт\n", std::to_string(member.size).c_str());
  testStopPoint("transferred");
  road.journal.recordLocal(entry, fetched.crc, fetched.length);  // taken -> fetched
  testStopPoint("local");
  return true;
}

// A conversion of a group taken back before anything of it was durable.
void takeBack(Road& road, Member& m) {
  m.staged.reset();
  if (m.entry->state == RoadState::appending && !takeBackAppends(road, *m.entry)) return;
  giveBack(road, *m.entry);
}

// Appends the staged members' lines and makes them durable: their day files'
// sizes on stable storage first, then the lines, then their durable records.
// Their records go in the group's batch, committed at each of these steps.
void makeStagedDurable(Road& road, JournalBatch& batch, std::vector<Member*>& staged) {
  if (staged.empty()) return;
  Journal& journal = road.journal;
  // fetched -> appending: the day files' sizes, committed before any append.
  // Each member's sizes follow the one before it, so that each one's
  // take-back cuts its own lines only.
  std::vector<Member*> appending;
  for (Member* m : staged) {
    if (m->staged->appends.empty() || journal.recordAppending(*m->entry, m->staged->appends)) {
      appending.push_back(m);
    }
  }
  staged.clear();
  // Failing, nothing was appended: the next run converts them from their local copies.
  if (!commitBatch(road, batch)) return;
  for (size_t i = 0; i < appending.size(); ++i) testStopPoint("appending");
  FileAppendBatch group;
  group.keepFilesOpen();  // each day file opened once for the members' appends
  std::vector<Member*> appended;
  int64_t calls = 0;
  // The day files where a member's lines failed to go: the members after it
  // would not begin there where their records say, and go back too. Members
  // whose day files are others' go on.
  std::set<std::string> shifted;
  for (Member* m : appending) {
    bool blocked = false;
    for (const DayAppend& a : m->staged->appends) blocked = blocked || shifted.count(a.path) != 0;
    if (blocked || (!m->staged->appends.empty() &&
                    !appendStaged(*m->staged, road.settings.conversion.naming, group))) {
      // Its own appends are out again already.
      for (const DayAppend& a : m->staged->appends) shifted.insert(a.path);
      ++road.tally.failures;
      takeBack(road, *m);
      if (road.stopped()) return;
      continue;
    }
    appended.push_back(m);
    calls += m->staged->result.converted;
    m->converted = convertedOf(m->staged->result, m->entry->crc);
    m->staged.reset();
  }
  if (!group.commit()) {
    // Rolled back already: the journal's sizes confirm it, the newest first.
    for (auto it = appended.rbegin(); it != appended.rend(); ++it) {
      Member* m = *it;
      logLine("Ошибка записи на диск: строки файла '%s' удалены из дневных файлов.\n",
              m->entry->name.c_str());
      ++road.tally.failures;
      takeBack(road, *m);
      if (road.stopped()) return;
    }
    return;
  }
  for (size_t i = 0; i < appended.size(); ++i) testStopPoint("synced");
  for (Member* m : appended) syncKeptCopy(road, *m->entry);
  for (Member* m : appended) journal.recordDurable(*m->entry, m->converted);  // -> durable
  // Failing, they are not known durable: the next run takes the lines back
  // and converts again.
  if (!commitBatch(road, batch)) return;
  road.tally.converted += static_cast<int32_t>(appended.size());
  road.tally.calls += calls;
  for (Member* m : appended) noteDurable(road, *m->entry);
  for (size_t i = 0; i < appended.size(); ++i) testStopPoint("durable");
}

// Unpacks and converts the members that came, one by one: small ones staged
// together, large ones on their own as they convert.
class Conversions {
 public:
  Conversions(Road& road, JournalBatch& batch) : road_(road), batch_(batch) {}

  void add(Member* m) {
    Road& road = road_;
    JournalEntry& entry = *m->entry;
    if (m->fetched.length >= kConvertedAloneFrom || m->size >= kPackedAloneFrom) {
      // The staged files' lines go first: a day file gets its lines in the
      // order of the files.
      finish();
      if (road.stopped()) return;
      // Its day files are announced as its pieces reach them: each record
      // on stable storage before the piece it guards.
      if (!commitBatch(road, batch_)) return;
      batch_.pause();
      Converted converted = convertUnpacked(road, entry, m->listed->stamp);
      batch_.resume();
      if (converted == Converted::undone) giveBack(road, entry);
      if (converted == Converted::partial) partial_.push_back(&entry);
      return;
    }
    bool partial = false;
    int32_t length = unpackLocalCopy(road, entry, m->listed->stamp, &partial);
    if (partial) partial_.push_back(&entry);
    if (length < 0) return;
    m->staged = std::make_unique<StagedConversion>();
    announceParsing(m->shownPath);
    bool ok = stageCallData(road.callData.bytes(), static_cast<uint32_t>(length),
                            road.settings.conversion, *m->staged, entry.before);
    const ConversionResult& result = m->staged->result;
    if (result.converted == 0 && !result.damaged) logLine(" -> Нет записей\n");
    if (ok) noteConvertedBefore(entry, result);
    if (!ok) {
      ++road.tally.failures;
      if (result.damaged || result.errors == 0) {
        m->staged.reset();
        keepDamaged(road, entry, m->listed->stamp);  // as when it cannot be unpacked
      } else {
        // Lines withheld for lack of memory are no fault of the file: it
        // goes back to the exchange's keeping.
        takeBack(road, *m);
      }
      return;
    }
    stagedBytes_ += m->staged->heldBytes();
    staged_.push_back(m);
    if (stagedBytes_ >= kStagedBytes) finish();
  }

  // Makes what is staged durable.
  void finish() {
    makeStagedDurable(road_, batch_, staged_);
    stagedBytes_ = 0;
  }

  // The members whose copies unpacked as partial gzip files do.
  const std::vector<JournalEntry*>& partial() const { return partial_; }

 private:
  std::vector<JournalEntry*> partial_;
  Road& road_;
  JournalBatch& batch_;
  std::vector<Member*> staged_;
  size_t stagedBytes_ = 0;
};

}  // namespace

// Takes a group of listed files the whole road: transfers, conversion,
// deletion on the exchange (modes a and e) and locally.
void takeGroup(Road& road, const std::vector<const FtpEntry*>& listed) {
  Journal& journal = road.journal;
  std::vector<Member> members;
  members.reserve(listed.size());
  for (const FtpEntry* e : listed) {
    Member m;
    m.listed = e;
    m.shownPath = shownPathOf(road, e->name);
    if (admit(road, m)) members.push_back(std::move(m));
  }
  if (members.empty()) return;

  // Listed -> taken: every member's record committed before the first transfer.
  JournalBatch batch(journal);
  bool recorded = true;
  for (Member& m : members) {
    // A file changed on the exchange after an earlier conversion: what that
    // converted is skipped where the file still begins with it.
    ConvertedBefore before;
    const JournalEntry* earlier = journal.changedEntry(m.listed->name);
    if (earlier != nullptr) before = earlier->converted;
    m.entry = journal.recordTaken(m.listed->name, road.mode, m.size, m.listed->stamp, before);
    recorded = m.entry != nullptr;
    if (!recorded) break;
    m.copyPath = copyPathOf(road, *m.entry);
  }
  if (!recorded || !batch.commit()) {
    // No transfer may begin unrecorded.
    logLine("Получение файла: '%s'...", members.front().listed->name.c_str());
    reportJournalFailure(road);
    road.halted = true;
    return;
  }
  std::vector<Member*> taken;
  {
    Transfers transfers(road.exchange, members);
    Conversions conversions(road, batch);
    auto recordedAt = std::chrono::steady_clock::now();
    for (size_t i = 0; i < members.size() && !road.stopped(); ++i) {
      testStopPoint("taken");
      transfers.await(i);
      if (received(road, members[i])) {
        taken.push_back(&members[i]);
        conversions.add(&members[i]);
      }
      // The copies that came are recorded every so often while a long group
      // goes on: a run stopped meanwhile leaves them to the next one to
      // convert, instead of to fetch again.
      auto now = std::chrono::steady_clock::now();
      if (now - recordedAt >= kRecordCopiesEvery) {
        if (!commitBatch(road, batch)) break;
        recordedAt = now;
      }
    }
    transfers.stop();
    if (!road.stopped()) conversions.finish();
    // The exchange is the run's again: asked whether they are still written.
    if (!road.stopped()) judgePartial(road, conversions.partial());
  }
  if (road.stopped() || !commitBatch(road, batch)) return;

  std::vector<Deletion> deletions;
  for (Member* m : taken) {
    if (m->entry->state == RoadState::durable) deletions.push_back(Deletion{m->entry, {}, true});
  }
  bool deleting = road.settings.deleteRemote;
  if (deleting) {
    deleteOnExchange(road, deletions);
    if (!commitBatch(road, batch)) return;
  }
  for (Deletion& d : deletions) {
    // A run of mode v leaves the file on the exchange.
    forgetDamaged(road, d.entry->name);
    bool remoteDone = !deleting || reportRemoteDeletion(road, *d.entry, d.remote);
    finishLocally(road, *d.entry, remoteDone);
    if (road.stopped()) break;
  }
  commitBatch(road, batch);
}

}  // namespace roadsteps
