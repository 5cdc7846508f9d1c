// The inflater behind unpackCallDataFile. The build picks one implementation
// (inflate-zlib.cpp or inflate-libdeflate.cpp); every one answers with the
// results of unpackCallDataFile, and a damaged file means the same to all.
#pragma once

#include <cstdint>

// Inflates the plain gzip file at path into out (isize + 1 bytes of room; the
// extra byte shows a stream longer than its trailer): isize on success,
// kUnpackSizeMismatch, kUnpackGzopenFailed or kUnpackZlibBase - zlib's error
// number (unpack.h).
int32_t inflateGzipFile(const char* path, uint32_t isize, uint8_t* out);

// zlib's reading of the file, with the same results: the reference every
// other inflater follows for files it cannot take whole.
int32_t inflateGzipFileWithZlib(const char* path, uint32_t isize, uint8_t* out);
