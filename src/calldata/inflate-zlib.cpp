#include "calldata/inflate.h"

int32_t inflateGzipFile(const char* path, uint32_t isize, uint8_t* out) {
  return inflateGzipFileWithZlib(path, isize, out);
}
