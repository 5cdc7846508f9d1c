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
