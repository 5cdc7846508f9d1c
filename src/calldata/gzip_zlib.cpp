#include <zlib.h>

#include "calldata/inflate.h"
#include "calldata/unpack.h"
#include "platform/files.h"

namespace {

class GzFile {
 public:
  // Opened through the platform, which never waits on a pipe; zlib takes
  // the descriptor over.
  GzFile(const char* path, bool linkTaken) : file_(nullptr) {
    ReadOpen opened;
    int fd = openRegularFile(path, linkTaken, opened);
    notRegular_ = opened == ReadOpen::notRegular;
    if (fd < 0) return;
    file_ = gzdopen(fd, "rb8");
    if (file_ == nullptr) closeDescriptor(fd);
  }
  ~GzFile() {
    if (file_ != nullptr) gzclose(file_);
  }
  GzFile(const GzFile&) = delete;
  GzFile& operator=(const GzFile&) = delete;
  gzFile get() const { return file_; }
  bool notRegular() const { return notRegular_; }

 private:
  gzFile file_;
  bool notRegular_ = false;
};

}  // namespace

int32_t inflateGzipFileWithZlib(const char* path, uint32_t isize, uint8_t* out, bool linkTaken) {
  int errnum = Z_OK;
  int count = 0;
  {
    GzFile gz(path, linkTaken);
    if (gz.notRegular()) return kUnpackNotRegular;
    if (gz.get() == nullptr) return kUnpackGzopenFailed;
    gzbuffer(gz.get(), 1 << 17);
    // One byte more than announced: a longer stream shows as ISIZE + 1.
    count = gzread(gz.get(), out, isize + 1);
    // Asked also after a full count: a stream cut right behind its content
    // has not had its check sum read.
    gzerror(gz.get(), &errnum);
    if (count >= 0 && static_cast<uint32_t>(count) < isize && errnum == Z_OK) errnum = Z_STREAM_END;
  }
  if (errnum == Z_OK && count == static_cast<int>(isize)) return static_cast<int32_t>(isize);
  // More content than the trailer names: a second member or a wrong trailer;
  // converting only a part of it would lose records without a word.
  if (errnum == Z_OK) return kUnpackSizeMismatch;
  return kUnpackZlibBase - errnum;
}
