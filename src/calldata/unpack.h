// Unpacking of one gzip call-data file into a block its caller holds.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "calldata/inflate.h"

// Results of unpackCallDataFile besides a length (>= 0):
constexpr int32_t kUnpackOpenFailed = -1;    // the file cannot be opened for reading
constexpr int32_t kUnpackEmpty = -2;         // the file has 0 bytes
constexpr int32_t kUnpackSizeMismatch = -3;  // the stream holds more than its trailer
                                             // announces (a second member, a wrong
                                             // trailer)
constexpr int32_t kUnpackNoMemory = -4;      // no block of ISIZE + 1 bytes (a possible
                                             // ISIZE of 2^31 or more: never asked)
constexpr int32_t kUnpackNotPlainGzip = -5;  // the first bytes are not 1F 8B 08 00
constexpr int32_t kUnpackGzopenFailed = -6;  // the checks passed but zlib cannot open it
constexpr int32_t kUnpackNotRegular = -7;    // a pipe, a device, a directory, or a link
                                             // where none is taken: never waited on
constexpr int32_t kUnpackImpossibleLength = -8;  // the trailer announces more content than
                                                 // the file's size could ever hold
// -100 - zlib's error number: fewer bytes than the trailer announces.
constexpr int32_t kUnpackZlibBase = -100;
constexpr int32_t kUnpackEndedEarly = -101;   // the stream ended early (Z_STREAM_END)
constexpr int32_t kUnpackReadError = -99;     // Z_ERRNO: the file could not be read
constexpr int32_t kUnpackStreamError = -98;   // Z_STREAM_ERROR
constexpr int32_t kUnpackDamaged = -97;       // Z_DATA_ERROR: damaged data
constexpr int32_t kUnpackZlibNoMemory = -96;  // Z_MEM_ERROR
constexpr int32_t kUnpackDataCut = -95;       // Z_BUF_ERROR: data cut short

// The most content a gzip file of packedSize bytes can hold: deflate packs
// at most about 1032:1, and a little more is allowed for the smallest files.
// A trailer announcing more is impossible, and nothing is allocated for it.
uint64_t mostContentOf(uint64_t packedSize);

// Whether an unpacking's failure is one a gzip file gives while it is still
// written, or when its writing was cut short: its end is not a trailer (an
// impossible length, or one that does not match the content), its deflate
// data stop in the middle, or there is nothing in it yet.
bool isPartialGzipFault(int64_t code);

// What unpackings give, held by their caller: the content of the last
// successful one, and the memory the next reuses when large enough (a run of
// many small files touches the same memory again and again).
class CallData {
 public:
  CallData() = default;
  CallData(const CallData&) = delete;
  CallData& operator=(const CallData&) = delete;
  // The unpacked content of the last successful unpacking; nullptr when none
  // (a failed decompression empties the holder).
  const uint8_t* bytes() const { return content_.get(); }

 private:
  friend int32_t unpackCallDataFile(const char* path, CallData& into, bool linkTaken);
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  void release() {
    content_.reset();
    capacity_ = 0;
  }
  std::unique_ptr<uint8_t[], FreeDeleter> content_;
  size_t capacity_ = 0;
  InflateScratchPtr scratch_;
};

// Unpacks a gzip call-data file whole into into: its length (>= 0), or one of
// the negative codes above. Prints nothing. A symbolic link at path is read
// through only with linkTaken.
int32_t unpackCallDataFile(const char* path, CallData& into, bool linkTaken = false);

// The outcome of a failed unpacking as it ends a console step (" -> ...\n").
std::string unpackFailureText(int32_t code);

// The gzip trailer (CRC-32 and length of the content) of a local file.
bool readGzipTrailer(const std::string& path, uint32_t& crc, uint32_t& length);
