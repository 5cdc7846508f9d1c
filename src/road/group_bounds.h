// How a run over the exchange's files keeps its listings few: groups that
// grow with the backlog.
#pragma once

#include <cstddef>
#include <cstdint>

// The most files, and the most listed bytes, the next group may take while
// remainingFiles files of remainingBytes listed bytes still wait in the
// listing. A group costs two listings of the directory (before and after its
// deletions); groups of half the backlog keep the listings' cost in all
// about three times the first one's,
// however many files there are, instead of growing with their square. A
// day's usual few files still go in groups of the usual size. A group holds
// 256 MiB at most (its local copies are on the disk together): past that a
// listing comes per 256 MiB transferred, which costs it little.
struct GroupBounds {
  size_t files;
  uint64_t bytes;
};
GroupBounds groupBounds(size_t remainingFiles, uint64_t remainingBytes);

// Cuts the files of one listing into groups within those bounds, a file at a
// time in the listing's order.
class GroupCutter {
 public:
  GroupCutter(size_t files, uint64_t bytes);
  // Every listed file passes once, whether it joins a group or is skipped.
  void pass(uint64_t size);
  // A passed file joins the group. True when the group gathered so far must
  // go its road first: this file then starts the next one.
  bool join(uint64_t size);

 private:
  size_t remainingFiles_;
  uint64_t remainingBytes_;
  GroupBounds bounds_;
  size_t groupFiles_ = 0;
  uint64_t groupBytes_ = 0;
};
