// The gzip file's first member inflated by ISA-L (igzip: SIMD, several times
// zlib's speed): Linux loads libisal.so.2 (Debian's package libisal2) at run
// time, so the program runs without it too; the Windows build links it
// statically (tools/install-deps.sh builds it from Debian's source).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class FastGunzip {
 public:
  enum class State { reading, finished, failed };

  // A reader of the gzip file behind fd from its current place (the start),
  // whose trailer announces length (modulo 2^32), not taking the descriptor
  // over; nullptr where the library is missing.
  static std::unique_ptr<FastGunzip> open(int fd, uint32_t length);
  virtual ~FastGunzip() = default;

  // room bytes of content into out (fewer only where the content ends): their
  // count, or 0 once state() is no longer reading. finished: the member
  // ended, its CRC-32 and length right and as announced, and the file holds
  // nothing behind it. failed: anything else (a damaged or cut stream, a read
  // error, bytes behind the member); the read that finds it gives 0 bytes,
  // and the descriptor is back at the start of the file, for another reader.
  virtual size_t read(uint8_t* out, size_t room) = 0;
  virtual State state() const = 0;
  // Stops the reading (state() failed), the descriptor back at the start of
  // the file for another reader.
  virtual void stop() = 0;
};

#if VK_TEST_HOOKS
// Tests compare with zlib's reading: false makes open give nullptr (as does
// VK4820_INFLATER=zlib in the environment).
void allowFastGunzip(bool allowed);
#endif
