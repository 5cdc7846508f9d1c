// What runs of mode v converted into data directories, in one file beside
// the program (the data directory holds the operator's files and the road's
// only while work is unfinished): a trial's lines stay
// in the day files, so a later run of mode a or e that converts the same file
// puts its calls there a second time. The run says so, naming the day files;
// it does not skip the conversion (the trial's day files may be gone).
#pragma once

#include <string>
#include <vector>

#include "road/journal.h"

class Trials {
 public:
  // Reads the trials of the data directory from file (empty: none kept);
  // those of former (what this copy's entries carried before it had an
  // identity of its own) are taken over as exchange's.
  void load(const std::string& file, const std::string& dataDir,
            const std::string& exchange = std::string(), const std::string& former = std::string());
  // Mode v: the entry's lines are durable.
  void noteConverted(const JournalEntry& entry);
  // Modes a, e: the entry's lines are durable. When a trial converted the
  // same file (exchange, name, size, date and time), says so once, in the
  // console and the run log, and forgets the trial.
  void checkConverted(const JournalEntry& entry);
  // Writes what changed (a new file renamed over the old; removed when empty).
  // False, said on the console, when it could not be written.
  bool save();

 private:
  struct Trial {
    std::string dataDir;
    std::string exchange;
    std::string name;
    std::string size;
    std::string stamp;
    std::string days;  // the day files, ", "-separated
  };
  std::string path_;
  std::string dataDir_;
  std::vector<Trial> trials_;
  bool changed_ = false;
};
