/*
 * Fills a buffer from getrandom, then reads what is still lacking from /dev/urandom; have counts
 * the bytes across both loops.
 */
#include "platform/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd-posix.h"

// The kernel's randomness: getrandom, else /dev/urandom where the kernel
// refuses that call.
bool systemRandomBytes(unsigned char* bytes, size_t size) {
  size_t have = 0;
  while (have < size) {
    ssize_t n = getrandom(bytes + have, size - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // An interrupted call is repeated; another error leaves the rest to the device.
      break;
    }
  }
  // With nothing lacking, the -1 keeps the device unopened and skips the loop below.
  Fd device(have < size ? open("/dev/urandom", O_RDONLY | O_CLOEXEC) : -1);
  while (device.get() >= 0 && have < size) {
    ssize_t n = read(device.get(), bytes + have, size - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return have == size;
}
