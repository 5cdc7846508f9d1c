// How a run over the exchange's files keeps its listings few: groups that
// grow with the backlog, and deletions believed from the server's reply once
// the server has shown that its reply is true.
#pragma once

#include <cstddef>
#include <cstdint>

// The most files, and the most listed bytes, the next group may take while
// remainingFiles files of remainingBytes listed bytes still wait in the
// listing. A group costs a listing of the whole directory; groups of half
// the backlog keep the listings' cost in all about twice the first one's,
// however many files there are, instead of growing with their square. A
// day's usual few files still go in groups of the usual size. A group holds
// 256 MiB at most (its local copies are on the disk together): past that a
// listing comes per 256 MiB transferred, which costs it little.
struct GroupBounds {
  size_t files;
  uint64_t bytes;
};
GroupBounds groupBounds(size_t remainingFiles, uint64_t remainingBytes);

// Whether a DELE the server answered with 250 must still be seen done in a
// listing. Some servers say 250 while the name stays: a server that queues
// its deletions and answers at once; a Windows server whose file is still
// open in the exchange's writer (the deletion waits for the last handle,
// and the name stays listed meanwhile); servers that confirm every
// command. A file believed gone that is still there would be listed, taken
// and converted once more by the next run: every call of it counted twice.
// So the first deletions of a run are seen gone in a listing; a server that
// showed all of them gone is believed from then on, one that kept a file it
// said it deleted is looked at after every group of the run.
class DeletionCheck {
 public:
  // Whether the group's deletions are to be seen gone in a listing.
  bool mustLook() const { return state_ != State::believed; }
  // What a listing after a group's deletions showed: allGone when every file
  // answered with 250 was gone from it.
  void looked(bool allGone);

 private:
  enum class State { untried, believed, doubted };
  State state_ = State::untried;
};
