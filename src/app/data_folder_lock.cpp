#include "app/data_folder_lock.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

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

// "vk4821, процесс 1234, запущен 18.12.2026 06:10:05": who works in a data directory.
std::string holderOf(const std::string& directory) {
  LockHolder holder;
  if (!DirectoryLock::holderOf(directory, holder)) return "(не удалось узнать, каким)";
  std::string text = (holder.program.empty() ? std::string("?") : holder.program) + ", процесс " +
                     std::to_string(holder.process);
  struct tm local {};
  if (holder.since > 0 && localTimeOf(holder.since, local)) {
    char since[64];
    snprintf(since, sizeof since, ", запущен %02d.%02d.%04d %02d:%02d:%02d", local.tm_mday,
             local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    text += since;
  }
  return text;
}

}  // namespace

bool lockDataDirectory(DirectoryLock& lock, const std::string& directory,
                       const std::string& executable, int64_t runStart) {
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
  if (got == DirectoryLock::locked) {
    LockHolder me;
    me.program = executable.empty() ? std::string("vk4820") : programName(executable);
    me.process = ownProcessId();
    me.since = runStart;
    lock.nameHolder(me);
  }
  return true;
}
