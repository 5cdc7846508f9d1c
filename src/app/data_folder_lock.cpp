#include "app/data_folder_lock.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/run.h"
#include "base/log.h"
#include "base/run_status.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

// How long a run waits for the runs before it on the same data directory (the
// copies of other exchanges sharing it) to end; the guide names it.
constexpr uint32_t kLockWaitMilliseconds = 10 * 60 * 1000;

uint32_t lockWaitMilliseconds() {
#if VK_TEST_HOOKS
  // Test-only: a shorter wait, so that a folder held past it is seen in seconds.
  if (const char* wait = std::getenv("VK4820_LOCK_WAIT_MS")) {
    return static_cast<uint32_t>(std::strtoul(wait, nullptr, 10));
  }
#endif
  return kLockWaitMilliseconds;
}

// "vk4821, процесс 1234, с 18.12.2026 06:10:05": who works in a data directory.
std::string holderText(const std::string& executable) {
  struct tm now {};
  localTimeOf(static_cast<int64_t>(time(nullptr)), now);
  char since[64];
  snprintf(since, sizeof since, "%02d.%02d.%04d %02d:%02d:%02d", now.tm_mday, now.tm_mon + 1,
           now.tm_year + 1900, now.tm_hour, now.tm_min, now.tm_sec);
  std::string name = executable.empty() ? std::string("vk4820") : programName(executable);
  return name + ", процесс " + std::to_string(ownProcessId()) + ", с " + since;
}

std::string holderOf(const std::string& directory) {
  std::string holder = DirectoryLock::holderOf(directory);
  return holder.empty() ? std::string("(не назвал себя)") : holder;
}

}  // namespace

bool lockDataDirectory(DirectoryLock& lock, const std::string& directory,
                       const std::string& executable) {
  DirectoryLock::Result got = lock.acquire(directory, 0);
  if (got == DirectoryLock::busy) {
    const uint32_t bound = lockWaitMilliseconds();
    logNote("Каталог '%s' занят запуском %s; ожидание до %u с\n", directory.c_str(),
            holderOf(directory).c_str(), bound / 1000);
    time_t waitStart = time(nullptr);
    got = lock.acquire(directory, bound);
    if (got == DirectoryLock::busy) {
      logNote("Каталог '%s' всё ещё занят запуском %s\n", directory.c_str(),
              holderOf(directory).c_str());
      return false;
    }
    logNote("Каталог '%s' освободился, ожидание %s\n", directory.c_str(),
            formatElapsed(static_cast<uint32_t>(time(nullptr) - waitStart)));
  }
  if (got == DirectoryLock::locked) lock.nameHolder(holderText(executable));
  return true;
}
