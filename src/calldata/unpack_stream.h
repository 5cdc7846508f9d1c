// Unpacking of one gzip call-data file as it goes, in chunks of a fixed size:
// the memory it takes does not grow with the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A gzip file read as a stream of its content, with the outcomes of
// unpackCallDataFile (unpack.h): the same checks, the same codes, and a
// length of 64 bits (the trailer's ISIZE is the length modulo 2^32).
class UnpackStream {
 public:
  UnpackStream();
  ~UnpackStream();
  UnpackStream(const UnpackStream&) = delete;
  UnpackStream& operator=(const UnpackStream&) = delete;

  // Opens the file and checks its ends: 0, or kUnpackNotRegular,
  // kUnpackOpenFailed, kUnpackEmpty, kUnpackNotPlainGzip, kUnpackImpossibleLength
  // or kUnpackGzopenFailed. A symbolic link is read through only with linkTaken.
  int32_t open(const char* path, bool linkTaken = false);
  // The content's next bytes, up to room, into out: their count, or 0 once
  // the content has ended or failed (outcome tells which).
  size_t read(uint8_t* out, size_t room);
  // Once read gave 0: the content's length, or the negative code of its failure.
  int64_t outcome() const { return outcome_; }
  // The length the trailer announces (modulo 2^32).
  uint32_t announced() const { return isize_; }
  // The most content the file may hold (the trailer's length and one more
  // byte, unless the file may hold 4 GiB or more).
  uint64_t longest() const;

 private:
  struct Gz;
  // zlib reads the file again, as far as ISA-L read it: 0, or the code of the
  // failure it finds.
  int64_t replayWithZlib();

  std::unique_ptr<Gz> gz_;
  uint32_t isize_ = 0;
  uint64_t cap_ = 0;    // more content than this is never right
  uint64_t given_ = 0;  // content bytes read so far
  int64_t outcome_ = 0;
  bool ended_ = false;
};

// Reads a gzip file through to its end without keeping its content: its
// length, or the negative code of unpackCallDataFile for what fails (its
// content's CRC-32 and length are checked against its trailer).
int64_t checkGzipWhole(const char* path);

// The content of an UnpackStream in chunks, unpacked one chunk ahead on a
// second thread when one can be had (and the file is large enough to be
// worth it). Memory: a few chunks of kUnpackChunkSize at most.
constexpr size_t kUnpackChunkSize = size_t{2} << 20;

class UnpackedChunks {
 public:
  explicit UnpackedChunks(UnpackStream& stream);
  ~UnpackedChunks();
  UnpackedChunks(const UnpackedChunks&) = delete;
  UnpackedChunks& operator=(const UnpackedChunks&) = delete;

  // The next chunk (valid until the next call); false when the content has
  // ended or failed (the stream's outcome tells), or memory ran out
  // (noMemory tells).
  bool next(const uint8_t*& data, size_t& size);
  bool noMemory() const;

 private:
  class Ahead;
  std::unique_ptr<Ahead> ahead_;
};
