// The journal of a data directory: what happened to each call-data file on
// its road, so that a run stopped at any point is finished by the next one
// and every call lands in its day file exactly once.
//
// One hidden file per data directory, only ever appended to. Its first line
// names the format ("vk4820-journal 2"); each record after it is one line:
// its checksum, then the record's kind by name and its fields, and is on
// stable storage before the step it guards begins. A journal of a format or a
// kind this program does not know is refused and left untouched; one without
// the first line (format 1, written by the program before this one, kinds by
// letter) is read and rewritten once in this format. The steps of one file:
//   taken     the transfer is about to begin (name, listed size and time, mode)
//   local     the local copy is whole (its gzip trailer: CRC-32 and length)
//   appending the day files and their sizes before the appends
//   durable   every line of the file is in its day file on stable storage
//   undone    the appends were taken back (the file is to be converted again)
//   remote    the file is seen gone from the exchange
//   removed   the local copy is deleted
//   finished  nothing is left to do for the file
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// What a record of the journal says of its file.
enum class JournalRecord {
  taken,       // the transfer is about to begin
  localBegun,  // mode l: a local file is about to be converted
  fetched,     // the local copy is whole
  appending,   // day files and their sizes before the appends
  durable,     // every line is in its day file on stable storage
  undone,      // the appends were taken back
  remoteGone,  // the file is seen gone from the exchange
  localGone,   // the local copy is deleted
  finished,    // nothing is left to do
};

// A day file and its size before the appends of one call-data file.
struct DayFileMark {
  std::string name;  // the name in the data directory
  bool existed = false;
  uint64_t size = 0;
};

struct JournalEntry {
  std::string name;  // the call-data file (the local copy's name)
  char mode = 0;     // the mode of the run that took it: a, v, e or l
  uint64_t listedSize = 0;
  std::string modified;  // the exchange's time of the file, empty when not offered
  uint32_t crc = 0;      // gzip trailer of the local copy
  uint32_t length = 0;
  std::vector<DayFileMark> days;
  bool taken = false, local = false, appending = false, durable = false;
  bool remoteGone = false, localGone = false, finished = false;
};

class Journal {
 public:
  static const char* const kFileName;

  Journal();
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Reads the journal of the data directory; it is written from the first
  // record on. A damaged journal is reported on the console and set aside:
  // nothing is done on the word of what it holds. False when a damaged
  // journal cannot be set aside. A record that cannot be written fails, and
  // the step it would guard must then not happen.
  bool open(const std::string& dataDir);
  const std::string& dataDir() const { return dataDir_; }

  // The unfinished entry of the file, or nullptr.
  JournalEntry* find(const std::string& name);
  // Every unfinished entry, in the order they were begun.
  std::vector<JournalEntry*> unfinished();

  bool recordTaken(const std::string& name, char mode, uint64_t listedSize,
                   const std::string& modified);
  bool recordLocal(JournalEntry& entry, uint32_t crc, uint32_t length);
  // Measures the day files (paths in the data directory) and records their
  // sizes, before their first append; called again for day files the appends
  // reach later. A day file that ends in half a line is first cut back to
  // its last whole line.
  bool recordAppending(JournalEntry& entry, const std::vector<std::string>& dayPaths);
  bool recordDurable(JournalEntry& entry);
  bool recordUndone(JournalEntry& entry);
  bool recordRemoteGone(JournalEntry& entry);
  bool recordLocalGone(JournalEntry& entry);
  bool recordFinished(JournalEntry& entry);
  // For mode l, whose files are never taken: an entry of its own for a local file.
  JournalEntry* beginLocalFile(const std::string& name);

  // Cuts every day file of the entry back to its recorded size (removes the
  // ones the appends created) and checks that they are so. True when all are.
  bool cutBack(const JournalEntry& entry);

  // Takes back the appends of every entry stopped between its first append
  // and its durable record, with a console line each. False when one cannot
  // be taken back: no more appends may then be made in this run.
  bool takeBackInterrupted();

  // Rewrites the journal with only its unfinished entries (or removes it when
  // none is left): a new file renamed over the old one.
  bool compact();

 private:
  friend class JournalBatch;
  void hold();
  bool flush();
  // A batch ended with records it never committed: they are not written, and
  // the journal takes no more records in this run (what it holds in memory
  // is no longer what the file says; the next run goes on from the file).
  void dropHeld();

  bool record(JournalRecord kind, const std::vector<std::string>& fields);
  void apply(JournalRecord kind, const std::vector<std::string>& fields);
  bool write(const std::string& lines);
  bool refuse(const std::string& what);
  std::string dayPath(const std::string& name) const;

  std::string dataDir_;
  std::string path_;
  std::vector<std::unique_ptr<JournalEntry>> entries_;
  // The unfinished entry of each name (there is one at most: a new one
  // finishes the old), so that a lookup costs no walk over a long journal.
  std::unordered_map<std::string, JournalEntry*> unfinished_;
  std::string held_;  // records made after hold(), not yet written
  bool holding_ = false;
  // A batch dropped records: nothing more is written nor compacted this run.
  bool dropped_ = false;
  // The journal is of a format this program does not know: left untouched.
  bool refused_ = false;
  // The file is empty or missing: its first write begins with the format line.
  bool headerDue_ = true;
  // Day files measured while records are held: their fields in the record.
  std::map<std::string, std::pair<std::string, std::string>> measured_;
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
  // takes the next ones. False when they cannot be written: the batch is
  // then closed (later records are written one by one) and the steps they
  // guard must not be taken.
  bool commit();
  // For a step whose records must each be on stable storage before it goes
  // on (a large file appended piece by piece): after a commit, records are
  // written one by one until resume().
  void pause();
  void resume();

 private:
  Journal& journal_;
};

