#include "calldata/inflate.h"

// zlib reads the file itself.
const uint8_t* readPackedFile(const char*, size_t&, bool) { return nullptr; }
void releasePackedFile() {}

int32_t inflateGzipFile(const char* path, uint32_t isize, uint8_t* out, const uint8_t*, size_t,
                        bool linkTaken) {
  return inflateGzipFileWithZlib(path, isize, out, linkTaken);
}
