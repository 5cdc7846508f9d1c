#include "platform/fast_gunzip-isal.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool>& fastAllowed() {
  static std::atomic<bool> allowed{true};
  return allowed;
}

bool zlibAsked() {
#if VK_TEST_HOOKS
  const char* asked = std::getenv("VK4820_INFLATER");
  return asked != nullptr && std::strcmp(asked, "zlib") == 0;
#else
  return false;
#endif
}

}  // namespace

bool fastGunzipAllowed() { return fastAllowed().load() && !zlibAsked(); }

#if VK_TEST_HOOKS
void allowFastGunzip(bool allowed) { fastAllowed().store(allowed); }
#endif

#if VK_ISAL

namespace {

class IsalGunzip : public FastGunzip {
 public:
  IsalGunzip(const IsalApi& api, int fd, uint32_t length) : api_(api), fd_(fd), length_(length) {
    api_.inflateInit(&inflate_);
    inflate_.crc_flag = ISAL_GZIP;  // header read, CRC-32 and length checked
  }

  size_t read(uint8_t* out, size_t room) override {
    if (state_ != State::reading || room == 0) return 0;
    room = std::min<size_t>(room, UINT32_MAX);
    inflate_.next_out = out;
    inflate_.avail_out = static_cast<uint32_t>(room);
    while (inflate_.avail_out > 0 && inflate_.block_state != ISAL_BLOCK_FINISH) {
      if (inflate_.avail_in == 0 && !atEnd_ && !fill()) return fail();
      uint32_t before = inflate_.avail_out;
      uint32_t inBefore = inflate_.avail_in;
      int result = api_.inflate(&inflate_);
      if (result != ISAL_DECOMP_OK) return fail();
      // No step forward: the input ended short of the member's end (cut).
      if (inflate_.avail_in == inBefore && inflate_.avail_out == before &&
          inflate_.block_state != ISAL_BLOCK_FINISH) {
        return fail();
      }
    }
    size_t produced = room - inflate_.avail_out;
    total_ += produced;
    if (inflate_.block_state == ISAL_BLOCK_FINISH && !ended_) {
      // The member's end: nothing may follow it, its length is the announced one.
      if (inflate_.avail_in > 0 || (!atEnd_ && !fill()) || inflate_.avail_in > 0 ||
          (total_ & 0xFFFFFFFFu) != length_) {
        return fail();
      }
      ended_ = true;
    }
    if (ended_ && produced == 0) state_ = State::finished;
    return produced;
  }

  State state() const override { return state_; }
  void stop() override { fail(); }

 private:
  // More input, or atEnd_ once the file has no more; false on a read error.
  bool fill() {
    ptrdiff_t got = readFromDescriptor(fd_, input_, sizeof input_);
    if (got < 0) return false;
    if (got == 0) {
      atEnd_ = true;
      return true;
    }
    inflate_.next_in = input_;
    inflate_.avail_in = static_cast<uint32_t>(got);
    return true;
  }

  // What this read inflated is not given: another reader reads it again.
  size_t fail() {
    state_ = State::failed;
    rewindDescriptor(fd_);
    return 0;
  }

  const IsalApi& api_;
  int fd_;
  uint32_t length_;
  uint64_t total_ = 0;
  inflate_state inflate_{};
  State state_ = State::reading;
  bool atEnd_ = false;  // the file has no more bytes
  bool ended_ = false;  // the member ended as it should
  uint8_t input_[1 << 17];
};

}  // namespace

std::unique_ptr<FastGunzip> openIsalGunzip(const IsalApi& api, int fd, uint32_t length) {
  return std::make_unique<IsalGunzip>(api, fd, length);
}

#endif
