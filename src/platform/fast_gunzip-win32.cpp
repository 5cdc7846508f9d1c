#include "platform/fast_gunzip.h"

#include <io.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "platform/fast_gunzip-isal.h"

#if VK_ISAL

ptrdiff_t readFromDescriptor(int fd, uint8_t* into, size_t size) {
  return _read(fd, into, static_cast<unsigned>(std::min<size_t>(size, INT_MAX)));
}

// A regular file's descriptor (openRegularFile) always seeks.
void rewindDescriptor(int fd) { _lseeki64(fd, 0, SEEK_SET); }

// ISA-L is linked in (built from Debian's source by tools/install-deps.sh).
std::unique_ptr<FastGunzip> FastGunzip::open(int fd, uint32_t length) {
  if (!fastGunzipAllowed()) return nullptr;
  static const IsalApi api{&isal_inflate_init, &isal_inflate};
  return openIsalGunzip(api, fd, length);
}

#else  // built without ISA-L (-DVK_WIN_ISAL=OFF): zlib only

std::unique_ptr<FastGunzip> FastGunzip::open(int, uint32_t) { return nullptr; }

#endif
