// The journal of a data directory: what happened to each call-data file on
// its road, so that a run stopped at any point is finished by the next one
// and every call lands in its day file exactly once.
//
// One hidden file per data directory, only ever appended to. Its first line
// names the format ("vk4820-journal 4"); each record after it is one line:
// its checksum, then the record's kind by name and its fields, and is on
// stable storage before the step it guards begins. Each write (one sync)
// ends with a commit line that checks the records written with it: a last
// write a power cut tore is dropped (its step never began); damage before a
// write that holds stops the road. Format 3 (no commit lines) is read and
// rewritten once. A journal of a format or a
// kind this program does not know is refused and left untouched; one of the
// formats before (1: kinds by letter, 2: entries known by their names) is
// read and rewritten once in this format.
//
// Each entry is one file's road, known by an id of its own (it also names the
// file's local copy), and belongs to the exchange it was taken from: several
// configured programs may share a data directory, and exchanges name their
// files alike. An entry stands in one state; every record moves it along the
// table of transitions below, and a record the table does not allow is
// refused (the journal then takes nothing more in this run):
//
//   state       record        next state
//   (none)      taken         taken        the transfer is about to begin
//   (none)      local-begun   local-begun  mode l: a local file is about to be converted
//   taken       fetched       fetched      the local copy is whole (its gzip trailer)
//   taken       finished      finished     the copy did not come, or is removed again
//   fetched     appending     appending    day files and their sizes before and after
//   fetched     durable       durable      a file without lines
//   fetched     finished      finished     kept as damaged, or given back to the exchange
//   local-begun appending     appending
//   local-begun finished      finished
//   appending   appending     appending    more day files, or more lines for one
//   appending   durable       durable      every line is on stable storage
//   appending   undone        fetched      the appends are cut back (mode l: local-begun)
//   appending   finished      finished     mode l only: its lines durable, or cut back
//   durable     remote-gone   remote-gone  seen gone from the exchange
//   durable     local-gone    local-gone   the local copy is deleted (nothing due remotely)
//   durable     finished      finished     nothing left to delete (mode v, /n)
//   durable     changed       changed      changed on the exchange since it was taken:
//                                          not deleted; what was converted is kept
//   changed     finished      finished     the name is gone from the exchange
//   remote-gone local-gone    local-gone
//   remote-gone finished      finished     /n: the copy stays
//   local-gone  finished      finished
//
// Whatever fails to be written, synced or read stops the journal for the
// run: no step it would guard may follow, and the next run goes on from
// what the file holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "calldata/convert.h"
#include "road/journal_records.h"

// The state a file of the journal stands in.
enum class RoadState {
  taken,
  fetched,
  appending,
  durable,
  remoteGone,
  localGone,
  finished,
  localBegun,
  // Changed on the exchange after its lines were durable: left there, and
  // remembered (the records converted) until the name is taken again.
  changed,
};

const char* roadStateName(RoadState state);

// The state a record moves an entry of this state to; false when the table
// does not allow it. localMode: the entry is of mode l.
bool roadTransition(RoadState from, JournalRecord record, bool localMode, RoadState& to);

struct JournalEntry {
  std::string id;        // the entry's own: names its local copy
  std::string name;      // the file's name on the exchange (mode l: in the data directory)
  std::string exchange;  // the exchange it was taken from (exchangeIdentity); empty: any
  std::string copy;      // the local copy's name in the data directory
  char mode = 0;         // the mode of the run that took it: a, v, e or l
  uint64_t listedSize = 0;
  std::string listedTime;  // the listing's date and time as written, empty when not given
  std::string modified;    // a former program's MDTM time ("YYYYMMDDhhmmss"), or empty
  uint32_t crc = 0;        // gzip trailer of the local copy
  uint32_t length = 0;
  // The records an earlier entry of the name converted (its file changed on
  // the exchange before its deletion): this one's conversion skips them.
  ConvertedBefore before;
  // What its own conversion converted, records and their CRC-32, from the
  // durable record on (none known: count 0).
  ConvertedBefore converted;
  std::vector<DayFileMark> days;
  RoadState state = RoadState::taken;
  size_t order = 0;  // when it was begun, among the journal's entries
};

// What cutting an entry's appends back found.
enum class CutBack {
  done,          // every day file holds what it held before the appends
  failed,        // a day file could not be cut or removed
  laterLines,    // a day file is longer than the entry's appends can have made it
  notPlain,      // a day file's name would lead out of the data directory
  durableLines,  // a day file's cut would take lines a durable file's records show there
};

// What keeps a take-back from cutting (CutBack::durableLines): the day file,
// and the file whose durable lines the cut would take with it.
struct CutBackObstacle {
  std::string dayFile;
  std::string durableFile;
  uint64_t cut = 0;    // where the take-back would cut the day file
  uint64_t start = 0;  // where the durable file's lines begin in it
};

class Journal {
 public:
  static const char* const kFileName;

  Journal();
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Reads the journal of the data directory (none there: an empty one); it is
  // written from the first record on. exchange: this run's, whose entries
  // find() looks up; entries of the formats before belong to it. False, with
  // a console line, when the road must stop: a journal that cannot be read, is
  // of a format this program does not know, or holds a damaged record before
  // its last line (left untouched for the operator).
  // former: what this copy's entries carried before it had an identity of
  // its own (empty: none); its entries are taken over as this exchange's, and
  // carry exchange once the journal is rewritten.
  bool open(const std::string& dataDir, const std::string& exchange = std::string(),
            const std::string& former = std::string());
  const std::string& dataDir() const { return dataDir_; }
  const std::string& exchange() const { return exchange_; }

  // A record could not be written (or was refused): nothing more is, and no
  // step a record would guard may follow in this run.
  bool failed() const { return failed_; }
  // No journal file could be made at all (a read-only directory).
  bool neverCreated() const { return neverCreated_; }

  // This exchange's unfinished entry of the file, or nullptr.
  JournalEntry* find(const std::string& name);
  // This exchange's entry of the name that changed on the exchange after
  // its conversion, or nullptr: what it converted is skipped when the name is
  // taken again, until an entry of the name is durable.
  const JournalEntry* changedEntry(const std::string& name);
  // Whether the entry belongs to this run's exchange.
  bool ours(const JournalEntry& entry) const;
  // Every unfinished entry, in the order they were begun.
  std::vector<JournalEntry*> unfinished();

  // A new entry for a file about to be transferred; nullptr when not recorded.
  // before: what an earlier entry of the name converted, to be skipped.
  JournalEntry* recordTaken(const std::string& name, char mode, uint64_t listedSize,
                            const std::string& listedTime,
                            const ConvertedBefore& before = ConvertedBefore());
  bool recordLocal(JournalEntry& entry, uint32_t crc, uint32_t length);
  // Measures the day files about to be appended to and records their sizes
  // before (the first time each is named for the entry) and at most after
  // the appends. A day file that ends in half a line is first cut back to its
  // last whole line. Inside a batch, the files of one group follow each other:
  // each one's sizes before are the ones after the files before it.
  bool recordAppending(JournalEntry& entry, const std::vector<DayAppend>& appends);
  // converted: every record of the file and their CRC-32, remembered in
  // case the file changes on the exchange before its deletion.
  bool recordDurable(JournalEntry& entry, const ConvertedBefore& converted = ConvertedBefore());
  // The file changed on the exchange since it was taken: not deleted, and
  // what it converted is kept until the name is taken again.
  bool recordChanged(JournalEntry& entry);
  bool recordUndone(JournalEntry& entry);
  bool recordRemoteGone(JournalEntry& entry);
  bool recordLocalGone(JournalEntry& entry);
  bool recordFinished(JournalEntry& entry);
  // For mode l, whose files are never taken: an entry of its own for a local file.
  JournalEntry* beginLocalFile(const std::string& name);

  // Cuts every day file of the entry back to its recorded size (removes the
  // ones the appends created) and checks that they are so. A day file longer
  // than the appends can have made it holds lines of files after: it is not
  // cut, and nothing is guessed. Nor is one where a durable entry's lines
  // begin at or above the cut (its sizes were measured with this entry's,
  // so where its lines end is not known): obstacle then names the two.
  CutBack cutBack(const JournalEntry& entry, CutBackObstacle* obstacle = nullptr);
  // Whether cutting the entry's appends back would take lines that a durable
  // entry's records show in a day file; obstacle then names them. Nothing is
  // cut.
  bool durableLinesInWay(const JournalEntry& entry, CutBackObstacle& obstacle) const;

  // Rewrites the journal with only its unfinished entries (or removes it when
  // none is left): a new file renamed over the old one. Nothing is done to a
  // journal that failed or was refused in this run.
  bool compact();

 private:
  friend class JournalBatch;
  void hold();
  bool flush();
  // A batch ended with records it never committed: they are not written, and
  // the journal takes no more records in this run (what it holds in memory
  // is no longer what the file says; the next run goes on from the file).
  void dropHeld();

  bool record(JournalRecord kind, JournalEntry* entry, const std::vector<std::string>& fields);
  bool apply(int format, JournalRecord kind, const std::vector<std::string>& fields);
  // A `taken` or `local-begun` record: a new entry.
  bool applyBeginning(bool local, const std::vector<std::string>& fields);
  bool applyLegacy(JournalRecord kind, const std::vector<std::string>& fields);
  void beginLegacy(JournalRecord kind, const std::vector<std::string>& fields);
  bool readText(const std::string& text);
  bool endReading(size_t unreadBytes, int format);
  bool stop(const std::string& why);
  bool refuse(const std::string& what);
  bool refuseAll();
  bool write(const std::string& lines);
  bool fail();
  std::string newId() const;
  JournalEntry* byId(const std::string& id);
  std::string dayPath(const std::string& name) const;

  std::string dataDir_;
  std::string path_;
  std::string exchange_;
  std::string former_;
  std::vector<const JournalEntry*> takenOver_;  // entries read under former_
  std::vector<std::unique_ptr<JournalEntry>> entries_;
  std::unordered_map<std::string, JournalEntry*> byId_;
  // The unfinished entry of each exchange and name ("exchange/name"), so that
  // a lookup costs no walk over a long journal.
  std::unordered_map<std::string, JournalEntry*> unfinished_;
  // The changed entry of each exchange and name: kept while the name is
  // taken again, ended when a later entry of it is durable.
  std::unordered_map<std::string, JournalEntry*> changed_;
  std::string held_;  // records made after hold(), not yet written
  bool holding_ = false;
  bool failed_ = false;
  bool neverCreated_ = false;
  // The journal is of a format this program does not know, or damaged: left untouched.
  bool refused_ = false;
  // The file is empty or missing: its first write begins with the format line.
  bool headerDue_ = true;
  // Day files measured while records are held: whether each existed, and
  // its size after the appends recorded so far.
  std::map<std::string, std::pair<bool, uint64_t>> measured_;
  struct File;
  std::unique_ptr<File> file_;
};

// The records of one step of a group of files, on stable storage together
// with one sync. Records made through the journal while a batch is open are
// added to it; they reach the file only at commit(), and until then guard
// nothing: the step they guard begins only after commit() returned true. A
// batch that ends with records it never committed writes none of them, and
// the journal then refuses every later record of the run, so that no step
// they would guard can follow. Only one batch is open at a time.
class JournalBatch {
 public:
  explicit JournalBatch(Journal& journal);
  ~JournalBatch();
  JournalBatch(const JournalBatch&) = delete;
  JournalBatch& operator=(const JournalBatch&) = delete;

  // Writes the records added so far, with one sync; the batch goes on and
  // takes the next ones. False when they cannot be written: the journal has
  // failed, and the steps they guard must not be taken.
  bool commit();
  // For a step whose records must each be on stable storage before it goes
  // on (a large file appended piece by piece): after a commit, records are
  // written one by one until resume().
  void pause();
  void resume();

 private:
  Journal& journal_;
};
