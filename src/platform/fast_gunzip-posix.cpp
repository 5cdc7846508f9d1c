#include "platform/fast_gunzip.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fast_gunzip-isal.h"

#if VK_ISAL

namespace {

// The functions of ISA-L the reader uses, found at the first use and kept to
// the end of the process; igzip_lib.h gives the types and constants only.
const IsalApi* isalApi() {
  static const IsalApi* api = [] () -> const IsalApi* {
    // The library of ABI 2, the one igzip_lib.h describes.
    void* library = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static IsalApi loaded;
    loaded.inflateInit =
        reinterpret_cast<decltype(&isal_inflate_init)>(dlsym(library, "isal_inflate_init"));
    loaded.inflate = reinterpret_cast<decltype(&isal_inflate)>(dlsym(library, "isal_inflate"));
    if (loaded.inflateInit == nullptr || loaded.inflate == nullptr) {
      dlclose(library);
      return nullptr;
    }
    return &loaded;
  }();
  return api;
}

}  // namespace

ptrdiff_t readFromDescriptor(int fd, uint8_t* into, size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, into, size);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// A regular file's descriptor (openRegularFile) always seeks.
void rewindDescriptor(int fd) { lseek(fd, 0, SEEK_SET); }

std::unique_ptr<FastGunzip> FastGunzip::open(int fd, uint32_t length) {
  if (!fastGunzipAllowed()) return nullptr;
  const IsalApi* api = isalApi();
  if (api == nullptr) return nullptr;
  return openIsalGunzip(*api, fd, length);
}

#else  // built without ISA-L's header: zlib only

std::unique_ptr<FastGunzip> FastGunzip::open(int, uint32_t) { return nullptr; }

#endif
