// Any directive file reads into a bounded list of checked entries or is refused.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "directives/directive_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      "/dev/shm/vk4820-directive-fuzz-" + std::to_string(getpid()) + ".txt";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  setConsoleQuiet(true);
  DirectiveList directiveList;
  DirectiveFileRead read = readDirectiveFile(directiveList, path.c_str());
  if (read.added != directiveList.count()) __builtin_trap();
  for (const DirectiveEntry& entry : directiveList.entries) {
    if (std::memchr(entry.number, 0, sizeof entry.number) == nullptr) __builtin_trap();
    // Only whole values reach the exchange: 1 to 11 digits, flags 0 to 255.
    size_t digits = std::strspn(entry.number, "0123456789");
    if (digits == 0 || entry.number[digits] != '\0') __builtin_trap();
    if (entry.flags < 0 || entry.flags > kMaxFlags) __builtin_trap();
  }
  return 0;
}
