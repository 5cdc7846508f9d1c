// ISA-L's igzip behind FastGunzip, shared by both systems: Linux finds the
// library's functions at run time, the Windows build links them statically;
// each system reads and rewinds the descriptor its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/fast_gunzip.h"

#if VK_ISAL
#include <isa-l/igzip_lib.h>

// The library's functions the reader calls.
struct IsalApi {
  decltype(&isal_inflate_init) inflateInit = nullptr;
  decltype(&isal_inflate) inflate = nullptr;
};

// The reader of the gzip file behind fd (at its start), announcing length.
std::unique_ptr<FastGunzip> openIsalGunzip(const IsalApi& api, int fd, uint32_t length);

// Per system (fast_gunzip-*.cpp): up to size bytes of fd into into, their
// count, 0 at the end, -1 on a read error; and fd back at the file's start.
ptrdiff_t readFromDescriptor(int fd, uint8_t* into, size_t size);
void rewindDescriptor(int fd);
#endif

// Whether the fast reader may be used: not after allowFastGunzip(false), nor
// (in a build with the test stops) with VK4820_INFLATER=zlib in the environment.
bool fastGunzipAllowed();
