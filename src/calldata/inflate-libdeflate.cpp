// libdeflate inflates a whole buffer about twice as fast as zlib. It tells
// only "bad data" where zlib tells apart a cut stream, a damaged one and a
// wrong trailer; a file it does not take whole, exactly as announced, is read
// again by zlib, whose answer keeps every failure's meaning.
#include <libdeflate.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "calldata/inflate.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "util/helpers.h"

namespace {

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The packed file, read whole; the block is kept for the next file (it
// grows to the largest file of the run and is never given back piecemeal).
class PackedBuffer {
 public:
  void release() {
    data_.reset();
    capacity_ = 0;
  }
  uint8_t* room(size_t size) {
    if (size > capacity_) {
      data_.reset(static_cast<uint8_t*>(std::malloc(size)));
      capacity_ = data_ ? size : 0;
      if (data_) prepareForWriting(data_.get(), size);
    }
    return data_.get();
  }

 private:
  std::unique_ptr<uint8_t[], FreeDeleter> data_;
  size_t capacity_ = 0;
};

// The whole file into buffer: its bytes, or nullptr when it cannot be read.
const uint8_t* readWhole(const char* path, bool linkTaken, PackedBuffer& buffer, size_t& size) {
  ReadOpen opened;
  FilePtr file = openRegularStream(path, linkTaken, opened);
  if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return nullptr;
  long length = std::ftell(file.get());
  if (length <= 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return nullptr;
  size = static_cast<size_t>(length);
  uint8_t* data = buffer.room(size);
  if (data == nullptr) return nullptr;
  // One byte more than the length: a file that grew meanwhile is not taken whole.
  if (std::fread(data, 1, size, file.get()) != size || std::fgetc(file.get()) != EOF) {
    return nullptr;
  }
  return data;
}

}  // namespace

// The packed file's block and the decoder, kept for the next file.
struct InflateScratch {
  PackedBuffer packed;
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor{
      libdeflate_alloc_decompressor()};
};

InflateScratch* newInflateScratch() { return new InflateScratch; }
void InflateScratchDeleter::operator()(InflateScratch* scratch) const { delete scratch; }

const uint8_t* readPackedFile(const char* path, InflateScratch& scratch, size_t& size,
                              bool linkTaken) {
  return readWhole(path, linkTaken, scratch.packed, size);
}

void releasePackedFile(InflateScratch& scratch) { scratch.packed.release(); }

int32_t inflateGzipFile(const char* path, uint32_t isize, uint8_t* out, InflateScratch* scratch,
                        const uint8_t* packed, size_t packedSize, bool linkTaken) {
  InflateScratchPtr own;
  if (scratch == nullptr) {
    own.reset(newInflateScratch());
    scratch = own.get();
  }
  libdeflate_decompressor* decompressor = scratch->decompressor.get();
  size_t size = packedSize;
  const uint8_t* data = packed;
  if (data == nullptr && decompressor) data = readWhole(path, linkTaken, scratch->packed, size);
  if (data != nullptr && decompressor) {
    size_t in = 0;
    size_t got = 0;
    libdeflate_result result = libdeflate_gzip_decompress_ex(
        decompressor, data, size, out, static_cast<size_t>(isize) + 1, &in, &got);
    // One member, its check sum and length right, nothing behind it.
    if (result == LIBDEFLATE_SUCCESS && in == size && got == isize) {
      return static_cast<int32_t>(isize);
    }
  }
  return inflateGzipFileWithZlib(path, isize, out, linkTaken);
}
