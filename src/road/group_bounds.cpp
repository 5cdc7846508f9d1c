#include "road/group_bounds.h"

#include <algorithm>

namespace {

constexpr size_t kGroupFiles = 256;
constexpr uint64_t kGroupListedBytes = uint64_t{16} << 20;  // packed, as listed
// Past this a group grows no more: its local copies are all on the disk at
// once until its deletions, and a listing costs far less than such a group.
constexpr uint64_t kLargestGroupBytes = uint64_t{256} << 20;

}  // namespace

GroupBounds groupBounds(size_t remainingFiles, uint64_t remainingBytes) {
  GroupBounds bounds;
  bounds.files = std::max(kGroupFiles, remainingFiles / 2);
  bounds.bytes = std::min(std::max(kGroupListedBytes, remainingBytes / 2), kLargestGroupBytes);
  return bounds;
}

GroupCutter::GroupCutter(size_t files, uint64_t bytes)
    : remainingFiles_(files), remainingBytes_(bytes), bounds_(groupBounds(files, bytes)) {}

void GroupCutter::pass(uint64_t size) {
  --remainingFiles_;
  remainingBytes_ -= std::min(remainingBytes_, size);
}

bool GroupCutter::join(uint64_t size) {
  bool full = groupFiles_ > 0 && (groupFiles_ == bounds_.files || groupBytes_ > bounds_.bytes ||
                                   size > bounds_.bytes - groupBytes_);
  if (full) {
    groupFiles_ = 0;
    groupBytes_ = 0;
    // This file and the ones after it.
    bounds_ = groupBounds(remainingFiles_ + 1, remainingBytes_ + size);
  }
  ++groupFiles_;
  // Whatever size a listing claims, the sum cannot wrap: past the bound is past it.
  groupBytes_ = size > bounds_.bytes ? bounds_.bytes + 1 : groupBytes_ + size;
  return full;
}
