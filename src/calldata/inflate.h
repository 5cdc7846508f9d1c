// The inflater behind unpackCallDataFile. The build picks one implementation
// (inflate-zlib.cpp or inflate-libdeflate.cpp); every one answers with the
// results of unpackCallDataFile, and a damaged file means the same to all.
#pragma once

#include <cstddef>
#include <cstdint>

// The file at path read whole, for an inflater that works from memory: its
// bytes (valid until the next call), or nullptr when it cannot be read whole
// or the inflater reads the file itself. Every open of the file here takes
// only a regular file, never waits on it, and (unless linkTaken) refuses a link.
const uint8_t* readPackedFile(const char* path, size_t& size, bool linkTaken = false);
// Gives back the memory of the file readPackedFile read (its bytes are gone).
void releasePackedFile();

// Inflates the plain gzip file at path into out (isize + 1 bytes of room; the
// extra byte shows a stream longer than its trailer): isize on success,
// kUnpackSizeMismatch, kUnpackGzopenFailed or kUnpackZlibBase - zlib's error
// number (unpack.h). packed, when given, is what readPackedFile gave for it.
int32_t inflateGzipFile(const char* path, uint32_t isize, uint8_t* out,
                        const uint8_t* packed = nullptr, size_t packedSize = 0,
                        bool linkTaken = false);

// zlib's reading of the file, with the same results: the reference every
// other inflater follows for files it cannot take whole.
int32_t inflateGzipFileWithZlib(const char* path, uint32_t isize, uint8_t* out,
                                bool linkTaken = false);
