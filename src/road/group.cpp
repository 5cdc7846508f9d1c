#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/test_stop.h"
#include "calldata/convert.h"
#include "calldata/unpack.h"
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
  std::string localPath;
  JournalEntry* entry = nullptr;
  std::unique_ptr<StagedConversion> staged;
  RemoteDeletion remote;
  Fetched fetched;
};

// Whether a listed file may be taken; its failure is reported.
bool admit(Road& road, Member& member) {
  const FtpEntry& listed = *member.listed;
  const std::string& name = listed.name;
  PathKind localKind = localPathKind(member.localPath);
  if (localKind == PathKind::other) {
    // A link there could lead the copy, and later its deletion, out of the directory.
    logLine("Получение файла: '%s'...", name.c_str());
    logLine(" -> Ошибка: '%s' - ссылка или не обычный файл\n", member.localPath.c_str());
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
    fetched.ok = exchange_.fetch(member.listed->name, member.localPath, member.size);
    if (!fetched.ok) {
      fetched.error = exchange_.lastError();
      return;
    }
    readGzipTrailer(member.localPath, fetched.crc, fetched.length);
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
    road.journal.recordFinished(entry);  // nothing of it is here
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
  road.journal.recordUndone(*m.entry);
  giveBack(road, *m.entry, m.localPath);
}

// Appends the staged members' lines and makes them durable: their day files'
// sizes on stable storage first, then the lines, then their durable records.
// Their records go in the group's batch, committed at each of these steps.
void makeStagedDurable(Road& road, JournalBatch& batch, std::vector<Member*>& staged) {
  if (staged.empty()) return;
  Journal& journal = road.journal;
  // fetched -> appending: the day files' sizes, committed before any append.
  std::vector<Member*> appending;
  for (Member* m : staged) {
    if (m->staged->dayPaths.empty() || journal.recordAppending(*m->entry, m->staged->dayPaths)) {
      appending.push_back(m);
      continue;
    }
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
    ++road.tally.failures;
    takeBack(road, *m);
  }
  staged.clear();
  // Failing, nothing was appended: the next run converts them from their local copies.
  if (!commitBatch(road, batch)) return;
  for (size_t i = 0; i < appending.size(); ++i) testStopPoint("appending");
  FileAppendBatch group;
  group.keepFilesOpen();  // each day file opened once for the members' appends
  std::vector<Member*> appended;
  int64_t calls = 0;
  for (Member* m : appending) {
    if (m->staged->dayPaths.empty() ||
        appendStaged(*m->staged, road.settings.conversion.naming, group)) {
      appended.push_back(m);
      calls += m->staged->result.converted;
    } else {
      // Its own appends are out again already.
      ++road.tally.failures;
      takeBack(road, *m);
    }
    m->staged.reset();
  }
  if (!group.commit()) {
    for (Member* m : appended) {
      logLine("Ошибка записи на диск: строки файла '%s' удалены из дневных файлов.\n",
              m->entry->name.c_str());
      ++road.tally.failures;
      if (!journal.cutBack(*m->entry)) {
        // The sizes the journal holds take them back in the next run.
        road.halted = true;
        continue;
      }
      takeBack(road, *m);
    }
    return;
  }
  for (size_t i = 0; i < appended.size(); ++i) testStopPoint("synced");
  for (Member* m : appended) journal.recordDurable(*m->entry);  // appending -> durable
  // Failing, they are not known durable: the next run takes the lines back
  // and converts again.
  if (!commitBatch(road, batch)) return;
  road.tally.converted += static_cast<int32_t>(appended.size());
  road.tally.calls += calls;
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
      if (road.halted) return;
      // Its day files are announced as its pieces reach them: each record
      // on stable storage before the piece it guards.
      if (!commitBatch(road, batch_)) return;
      batch_.pause();
      Converted converted = convertUnpacked(road, entry, m->localPath, m->listed->stamp);
      batch_.resume();
      if (converted == Converted::undone) giveBack(road, entry, m->localPath);
      return;
    }
    int32_t length = unpackLocalCopy(road, entry, m->localPath, m->listed->stamp);
    if (length < 0) return;
    m->staged = std::make_unique<StagedConversion>();
    announceParsing(m->localPath);
    bool ok = stageCallData(callDataBuffer(), static_cast<uint32_t>(length),
                            road.settings.conversion, *m->staged);
    const ConversionResult& result = m->staged->result;
    if (result.converted == 0 && !result.damaged) logLine(" -> Нет записей\n");
    if (!ok) {
      ++road.tally.failures;
      if (result.damaged || result.errors == 0) {
        m->staged.reset();
        keepDamaged(road, entry, m->localPath, m->listed->stamp);  // as when it cannot be unpacked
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

 private:
  Road& road_;
  JournalBatch& batch_;
  std::vector<Member*> staged_;
  size_t stagedBytes_ = 0;
};

// The files of one listing by name, looked up once per member of a group:
// a walk over a long listing for each would cost their product. One sorted
// block, not a node per file: Wine's heap pays dearly for many small blocks.
class ListedFiles {
 public:
  explicit ListedFiles(const FtpListing& listing) {
    files_.reserve(listing.entries.size());
    for (const FtpEntry& e : listing.entries) {
      if (!e.isDirectory) files_.push_back(&e);
    }
    std::stable_sort(files_.begin(), files_.end(), byName);
  }
  const FtpEntry* find(const std::string& name) const {
    FtpEntry key;
    key.name = name;
    auto found = std::lower_bound(files_.begin(), files_.end(), &key, byName);
    return found == files_.end() || (*found)->name != name ? nullptr : *found;
  }

 private:
  static bool byName(const FtpEntry* a, const FtpEntry* b) { return a->name < b->name; }
  std::vector<const FtpEntry*> files_;
};

// The exchange's word on a member from a listing (SIZE where it gives no
// size); false when it cannot be had.
bool seenInListing(Road& road, const ListedFiles& listed, const JournalEntry& entry,
                   RemoteFileInfo& info, std::string& stamp) {
  info = RemoteFileInfo();
  info.presence = RemoteFileInfo::absent;
  const FtpEntry* e = listed.find(entry.name);
  if (e == nullptr) return true;
  stamp = e->stamp;
  if (e->sizeKnown) {
    info.presence = RemoteFileInfo::present;
    info.size = e->size;
    return true;
  }
  return road.exchange.fileInfo(entry.name, info, true, false) &&
         info.presence != RemoteFileInfo::unknown;
}

// The file the listing shows is the one the member was taken as: its size,
// and its date and time where both listings give them.
bool sameAsTaken(const Member& m, const RemoteFileInfo& info, const std::string& stamp) {
  const std::string& taken = m.listed->stamp;
  return sameFile(*m.entry, info) && (taken.empty() || stamp.empty() || taken == stamp);
}

// Deletes the durable members on the exchange, each after checking it is
// still the one converted, and believes the deletions only when a listing
// shows them gone.
void deleteMembersOnExchange(Road& road, std::vector<Member*>& members) {
  std::vector<Member*> asked;
  FtpListing listing;
  bool listed = road.exchange.list(listing);
  ListedFiles before(listing);
  for (Member* m : members) {
    JournalEntry& entry = *m->entry;
    RemoteFileInfo info;
    std::string stamp;
    if (!listed || !seenInListing(road, before, entry, info, stamp)) {
      cannotAsk(road, m->remote);
    } else if (askDeletion(road, entry.name, info, sameAsTaken(*m, info, stamp), m->remote)) {
      asked.push_back(m);
    }
  }
  if (!asked.empty()) {
    FtpListing again;
    listed = road.exchange.list(again);
    ListedFiles after(again);
    for (Member* m : asked) {
      RemoteFileInfo info;
      std::string stamp;
      if (!listed || !seenInListing(road, after, *m->entry, info, stamp)) {
        cannotAsk(road, m->remote);
      } else {
        m->remote.outcome =
            sameAsTaken(*m, info, stamp) ? RemoteOutcome::stayed : RemoteOutcome::gone;
      }
    }
  }
  // The files converted that are no longer there (a replacement is taken later).
  for (Member* m : members) recordDeletion(road, *m->entry, m->remote);
}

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
    m.localPath = localPathOf(road, e->name);
    if (admit(road, m)) members.push_back(std::move(m));
  }
  if (members.empty()) return;

  // Listed -> taken: every member's record committed before the first transfer.
  JournalBatch batch(journal);
  bool recorded = true;
  for (Member& m : members) {
    recorded = journal.recordTaken(m.listed->name, road.mode, m.size, std::string());
    if (!recorded) break;
    m.entry = journal.find(m.listed->name);
  }
  if (!batch.commit() || !recorded) {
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
    for (size_t i = 0; i < members.size() && !road.halted; ++i) {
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
    if (!road.halted) conversions.finish();
  }
  if (!commitBatch(road, batch) || road.halted) return;

  std::vector<Member*> durable;
  for (Member* m : taken) {
    if (m->entry->durable) durable.push_back(m);
  }
  bool deleting = road.settings.deleteRemote;
  if (deleting && !durable.empty()) {
    deleteMembersOnExchange(road, durable);
    if (!commitBatch(road, batch)) return;
  }
  for (Member* m : durable) {
    // A run of mode v leaves the file on the exchange.
    forgetDamaged(road, m->entry->name);
    bool remoteDone = !deleting || reportRemoteDeletion(road, m->entry->name, m->remote);
    finishLocally(road, *m->entry, m->localPath, remoteDone);
  }
  commitBatch(road, batch);
}

}  // namespace roadsteps
