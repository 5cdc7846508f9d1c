/*
 * Forwards each file to inflateGzipFileWithZlib; the scratch is an empty object, there so that
 * callers can own and pass one.
 */
#include "calldata/inflate.h"

// zlib reads the file itself and keeps nothing between files.
struct InflateScratch {};

InflateScratch* newInflateScratch() { return new InflateScratch; }
void InflateScratchDeleter::operator()(InflateScratch* scratch) const { delete scratch; }

// size stays untouched, so it means nothing after this call.
const uint8_t* readPackedFile(const char*, InflateScratch&, size_t&, bool) { return nullptr; }
void releasePackedFile(InflateScratch&) {}

int32_t inflateGzipFile(const char* path, uint32_t isize, uint8_t* out, InflateScratch*,
                        const uint8_t*, size_t, bool linkTaken) {
  return inflateGzipFileWithZlib(path, isize, out, linkTaken);
}
