// The inflater behind unpackCallDataFile. The build picks one implementation
// (inflate-zlib.cpp or inflate-libdeflate.cpp); every one answers with the
// results of unpackCallDataFile, and a damaged file means the same to all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// What an inflater keeps from one file to the next (the packed file's block,
// its decoder), held by whoever unpacks; each inflater says what it holds.
struct InflateScratch;
InflateScratch* newInflateScratch();
struct InflateScratchDeleter {
  void operator()(InflateScratch* scratch) const;
};
using InflateScratchPtr = std::unique_ptr<InflateScratch, InflateScratchDeleter>;

// The file at path read whole into scratch, for an inflater that works from
// memory: its bytes (valid until the next call with scratch), or nullptr when
// it cannot be read whole or the inflater reads the file itself. Every open of
// the file here takes only a regular file, never waits on it, and (unless
// linkTaken) refuses a link.
const uint8_t* readPackedFile(const char* path, InflateScratch& scratch, size_t& size,
                              bool linkTaken = false);
// Gives back the memory of the file readPackedFile read (its bytes are gone).
void releasePackedFile(InflateScratch& scratch);

// Inflates the plain gzip file at path into out (isize + 1 bytes of room; the
// extra byte shows a stream longer than its trailer): isize on success,
// kUnpackSizeMismatch, kUnpackGzopenFailed or kUnpackZlibBase - zlib's error
// number (unpack.h). packed, when given, is what readPackedFile gave for it;
// scratch, when given, is worked in (else the inflater makes its own).
int32_t inflateGzipFile(const char* path, uint32_t isize, uint8_t* out,
                        InflateScratch* scratch = nullptr, const uint8_t* packed = nullptr,
                        size_t packedSize = 0, bool linkTaken = false);

// zlib's reading of the file, with the same results: the reference every
// other inflater follows for files it cannot take whole.
int32_t inflateGzipFileWithZlib(const char* path, uint32_t isize, uint8_t* out,
                                bool linkTaken = false);
