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
