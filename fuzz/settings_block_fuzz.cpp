// A settings block of any content loads into bounded fields.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cli/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned char block[kSettingsBlockSize] = {};
  // Longer input is cut to the block and shorter input leaves zeros behind it, so any size gives a
  // full block.
  std::memcpy(block, data, size < sizeof block ? size : sizeof block);
  ConnectionSettings settings;
  if (loadConnectionSettings(block, settings)) {
    // The limits count characters without the terminator; 15 is the longest dotted IPv4 text.
    if (std::strlen(settings.user) > kMaxCredentialLength ||
        std::strlen(settings.password) > kMaxCredentialLength ||
        std::strlen(settings.address) > 15 || std::strlen(settings.identity) > 16 ||
        std::strlen(settings.formerIdentity) > 16) {
      __builtin_trap();
    }
  }
  return 0;
}
