#include "calldata/unpack_stream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "calldata/unpack.h"
#include "platform/fast_gunzip.h"
#include "platform/files.h"
#include "util/helpers.h"

namespace {

constexpr uint32_t kPlainGzipHead = 559903;  // 1F 8B 08 00: deflate, no optional fields

}  // namespace

// The file is read by ISA-L where the system has it (FastGunzip), by zlib
// otherwise. ISA-L's answer is taken only where it is plain: one member, its
// CRC-32 and length right and as announced, nothing behind it. Anything else
// (a damaged or cut stream, a wrong trailer, a second member, a read error,
// the most content reached) is read again by zlib from the start, in the
// very reads asked of ISA-L before: what zlib finds and when depends on the
// sizes it is asked for (it reads ahead into its buffer for small ones), so
// every failure keeps the code zlib alone gives it, and where zlib takes what
// ISA-L refused it reads on.
struct UnpackStream::Gz {
  int fd = -1;  // until zlib takes it over
  std::unique_ptr<FastGunzip> fast;
  std::vector<std::pair<unsigned, uint64_t>> asked;  // ISA-L's reads: size, times in a row
  gzFile file = nullptr;
  ~Gz() {
    fast.reset();
    if (file != nullptr) {
      gzclose(file);
    } else if (fd >= 0) {
      closeDescriptor(fd);
    }
  }
  // zlib's reading from the start of the file; false when zlib cannot open it.
  bool openZlib() {
    if (fast) fast->stop();
    fast.reset();
    file = gzdopen(fd, "rb8");
    if (file == nullptr) return false;
    fd = -1;
    gzbuffer(file, 1 << 17);
    return true;
  }
  void noteAsked(unsigned size) {
    if (!asked.empty() && asked.back().first == size) {
      ++asked.back().second;
    } else {
      asked.emplace_back(size, 1);
    }
  }
};

UnpackStream::UnpackStream() = default;
UnpackStream::~UnpackStream() = default;

int32_t UnpackStream::open(const char* path, bool linkTaken) {
  gz_.reset();
  given_ = 0;
  outcome_ = 0;
  ended_ = true;  // until it is open
  ReadOpen opened;
  int fd = openRegularFile(path, linkTaken, opened);
  if (opened == ReadOpen::notRegular) return kUnpackNotRegular;
  if (fd < 0) return kUnpackOpenFailed;
  uint64_t size = 0;
  uint8_t head[4];
  uint8_t tail[8];
  if (!readFileEnds(fd, size, head, tail)) {
    closeDescriptor(fd);
    return kUnpackOpenFailed;
  }
  if (size == 0) {
    closeDescriptor(fd);
    return kUnpackEmpty;
  }
  // Bytes a short file lacks count as zero bytes.
  isize_ = size >= 4 ? readU32(tail + 4) : 0;
  if (readU32(head) != kPlainGzipHead) {
    closeDescriptor(fd);
    return kUnpackNotPlainGzip;
  }
  uint64_t most = mostContentOf(size);
  // A trailer announcing more than deflate can pack in the file is no
  // trailer: the file was cut short, or is still written.
  if (isize_ > most) {
    closeDescriptor(fd);
    return kUnpackImpossibleLength;
  }
  // Below 4 GiB of content the trailer's ISIZE is its length: one byte more
  // shows a second member or a wrong trailer. Above, ISIZE is the length
  // modulo 2^32, judged at the end.
  cap_ = most >= (uint64_t{1} << 32) ? most + 1 : uint64_t{isize_} + 1;
  auto gz = std::make_unique<Gz>();
  gz->fd = fd;
  gz->fast = FastGunzip::open(fd, isize_);
  if (!gz->fast && !gz->openZlib()) return kUnpackGzopenFailed;
  gz_ = std::move(gz);
  ended_ = false;
  return 0;
}

size_t UnpackStream::read(uint8_t* out, size_t room) {
  if (ended_) return 0;
  auto end = [this](int64_t outcome) {
    outcome_ = outcome;
    ended_ = true;
    gz_.reset();
    return size_t{0};
  };
  int errnum = Z_OK;
  uint64_t left = cap_ - given_;
  if (left == 0) {
    if (gz_->file != nullptr) gzerror(gz_->file, &errnum);
    return end(errnum == Z_OK ? kUnpackSizeMismatch : kUnpackZlibBase - errnum);
  }
  unsigned want = static_cast<unsigned>(std::min<uint64_t>({room, left, INT_MAX / 2 + 1u}));
  if (gz_->fast) {
    size_t got = gz_->fast->read(out, want);
    // Short of the most content the file may hold; reaching it, zlib's
    // checks answer (they may find a fault ahead of it).
    if (got > 0 && got < left) {
      try {
        gz_->noteAsked(want);
      } catch (const std::bad_alloc&) {
        return end(kUnpackNoMemory);
      }
      given_ += got;
      return got;
    }
    if (got == 0 && gz_->fast->state() == FastGunzip::State::finished) {
      return end(static_cast<int64_t>(given_));
    }
    int64_t replayed = replayWithZlib();
    if (replayed < 0) return end(replayed);
    // This read is zlib's too.
  }
  int got = gzread(gz_->file, out, want);
  // Asked after every read: a stream cut right behind its content has not
  // had its check sum read.
  gzerror(gz_->file, &errnum);
  if (errnum != Z_OK) return end(kUnpackZlibBase - errnum);
  if (got > 0) {
    given_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
  // The end of the content, its check sum and length right.
  if (given_ < isize_) return end(kUnpackEndedEarly);
  if ((given_ & 0xFFFFFFFFu) != isize_) return end(kUnpackSizeMismatch);
  return end(static_cast<int64_t>(given_));
}

int64_t UnpackStream::replayWithZlib() {
  std::vector<std::pair<unsigned, uint64_t>> asked;
  asked.swap(gz_->asked);
  if (!gz_->openZlib()) return kUnpackGzopenFailed;
  unsigned largest = 0;
  for (const auto& run : asked) largest = std::max(largest, run.first);
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[std::max(largest, 1u)]);
  if (!scratch) return kUnpackNoMemory;
  uint64_t again = 0;
  for (const auto& run : asked) {
    for (uint64_t i = 0; i < run.second; ++i) {
      int got = gzread(gz_->file, scratch.get(), run.first);
      int errnum = Z_OK;
      gzerror(gz_->file, &errnum);
      if (errnum != Z_OK) return kUnpackZlibBase - errnum;
      if (got <= 0) {
        // zlib's content ends before ISA-L's did: zlib's length counts.
        given_ = again;
        return 0;
      }
      again += static_cast<uint64_t>(got);
    }
  }
  given_ = again;
  return 0;
}

uint64_t UnpackStream::longest() const { return cap_; }

int64_t checkGzipWhole(const char* path) {
  UnpackStream stream;
  int32_t opened = stream.open(path);
  if (opened != 0) return opened;
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kUnpackChunkSize]);
  if (!chunk) return kUnpackNoMemory;
  while (stream.read(chunk.get(), kUnpackChunkSize) > 0) {
  }
  return stream.outcome();
}

namespace {

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

struct Chunk {
  std::unique_ptr<uint8_t[], FreeDeleter> data;
  size_t size = 0;
};

}  // namespace

class UnpackedChunks::Ahead {
 public:
  explicit Ahead(UnpackStream& stream) : stream_(stream) {
    capacity_ = static_cast<size_t>(std::min<uint64_t>(kUnpackChunkSize, stream.longest()));
    capacity_ = std::max<size_t>(capacity_, 1);
    // A second thread pays only for a file of a few chunks.
    bool threaded = stream.longest() > 2 * kUnpackChunkSize;
    size_t count = threaded ? kChunks : 1;
    for (size_t i = 0; i < count; ++i) {
      Chunk chunk;
      chunk.data.reset(static_cast<uint8_t*>(std::malloc(capacity_)));
      if (!chunk.data) {
        noMemory_ = true;
        return;
      }
      chunks_.push_back(std::move(chunk));
      free_.push_back(i);
    }
    if (!threaded) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      // One thread then: each chunk is unpacked when it is asked for.
    }
  }

  ~Ahead() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  bool next(const uint8_t*& data, size_t& size) {
    if (noMemory_) return false;
    if (!thread_.joinable()) {
      if (ended_) return false;
      Chunk& chunk = chunks_[0];
      chunk.size = fill(chunk);
      if (chunk.size < capacity_) ended_ = true;
      data = chunk.data.get();
      size = chunk.size;
      return size > 0;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (current_ != kNone) {
      free_.push_back(current_);
      current_ = kNone;
      changed_.notify_all();
    }
    changed_.wait(lock, [this] { return !full_.empty() || ended_; });
    if (full_.empty()) return false;
    current_ = full_.front();
    full_.pop_front();
    data = chunks_[current_].data.get();
    size = chunks_[current_].size;
    return true;
  }

  bool noMemory() const { return noMemory_; }

 private:
  static constexpr size_t kChunks = 3;
  static constexpr size_t kNone = SIZE_MAX;

  size_t fill(Chunk& chunk) {
    size_t n = 0;
    while (n < capacity_) {
      size_t got = stream_.read(chunk.data.get() + n, capacity_ - n);
      if (got == 0) break;
      n += got;
    }
    return n;
  }

  void run() {
    for (;;) {
      size_t i = kNone;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
        if (stop_) return;
        i = free_.front();
        free_.pop_front();
      }
      size_t n = fill(chunks_[i]);
      std::lock_guard<std::mutex> lock(mutex_);
      chunks_[i].size = n;
      if (n > 0) full_.push_back(i);
      if (n < capacity_) ended_ = true;
      changed_.notify_all();
      if (ended_) return;
    }
  }

  UnpackStream& stream_;
  size_t capacity_ = 0;
  std::vector<Chunk> chunks_;
  bool noMemory_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<size_t> free_;
  std::deque<size_t> full_;
  size_t current_ = kNone;
  bool ended_ = false;
  bool stop_ = false;
  std::thread thread_;  // declared last: ends before what it uses
};

UnpackedChunks::UnpackedChunks(UnpackStream& stream) : ahead_(std::make_unique<Ahead>(stream)) {}
UnpackedChunks::~UnpackedChunks() = default;

bool UnpackedChunks::next(const uint8_t*& data, size_t& size) { return ahead_->next(data, size); }
bool UnpackedChunks::noMemory() const { return ahead_->noMemory(); }
