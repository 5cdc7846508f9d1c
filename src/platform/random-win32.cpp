#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

// The system's preferred generator (BCryptGenRandom), in pieces a ULONG holds.
bool systemRandomBytes(unsigned char* bytes, size_t size) {
  while (size > 0) {
    ULONG piece = size > 0x10000 ? 0x10000 : static_cast<ULONG>(size);
    if (BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return false;
    bytes += piece;
    size -= piece;
  }
  return true;
}
