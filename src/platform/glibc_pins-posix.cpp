// The portable Linux build only (VK_PORTABLE, with -Wl,--wrap for each name
// below): glibc calls whose default version is newer than 2.28, bound to what
// glibc 2.28 has and newer glibc keeps for programs built on it.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/random.h"

extern "C" {

// --- Start-up. glibc 2.34 gave __libc_start_main a new version whose callers
// pass no constructor function: libc then runs the program's constructors
// itself. The old version, which glibc 2.28 has alone, runs only the function
// it is given, so it is given the one older start files brought (_init, then
// the init array), and newer glibc, seeing a function, runs just that one.
using MainFunction = int (*)(int, char**, char**);
using InitArrayEntry = void (*)(int, char**, char**);
int vkOldLibcStartMain(MainFunction main, int argc, char** argv, MainFunction init, void (*fini)(),
                       void (*rtldFini)(), void* stackEnd);
__asm__(".symver vkOldLibcStartMain,__libc_start_main@GLIBC_2.2.5");

// Both come with every link: _init from crti.o, the bounds from the linker.
void _init();
extern InitArrayEntry __init_array_start[] __attribute__((visibility("hidden")));
extern InitArrayEntry __init_array_end[] __attribute__((visibility("hidden")));

static int runConstructors(int argc, char** argv, char** environment) {
  _init();
  size_t count = static_cast<size_t>(__init_array_end - __init_array_start);
  for (size_t i = 0; i < count; ++i) __init_array_start[i](argc, argv, environment);
  return 0;
}

int __wrap___libc_start_main(MainFunction main, int argc, char** argv, MainFunction init,
                             void (*fini)(), void (*rtldFini)(), void* stackEnd) {
  return vkOldLibcStartMain(main, argc, argv, init != nullptr ? init : &runConstructors, fini,
                            rtldFini, stackEnd);
}

// --- stat, fstat, lstat: functions of libc only since glibc 2.33; before,
// the header made them calls of __xstat and the like with the structure's
// version (1 on x86_64), which glibc still exports under its old version.
int __xstat(int version, const char* path, struct stat* buffer);
int __fxstat(int version, int fd, struct stat* buffer);
int __lxstat(int version, const char* path, struct stat* buffer);
constexpr int kStatVersion = 1;

int __wrap_stat(const char* path, struct stat* buffer) {
  return __xstat(kStatVersion, path, buffer);
}
int __wrap_fstat(int fd, struct stat* buffer) { return __fxstat(kStatVersion, fd, buffer); }
int __wrap_lstat(const char* path, struct stat* buffer) {
  return __lxstat(kStatVersion, path, buffer);
}

// --- Threads. glibc 2.28 has them in libpthread (which the program names),
// newer glibc in libc under a new version and the old one; the calls are
// those of std::thread and of the C++ runtime's thread-local data.
#define VK_OLD_PTHREAD(name)   \
  decltype(name) vkOld_##name; \
  __asm__(".symver vkOld_" #name "," #name "@GLIBC_2.2.5")
VK_OLD_PTHREAD(pthread_create);
VK_OLD_PTHREAD(pthread_join);
VK_OLD_PTHREAD(pthread_detach);
VK_OLD_PTHREAD(pthread_once);
VK_OLD_PTHREAD(pthread_key_create);
VK_OLD_PTHREAD(pthread_key_delete);
VK_OLD_PTHREAD(pthread_getspecific);
VK_OLD_PTHREAD(pthread_setspecific);
#undef VK_OLD_PTHREAD

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                          void* (*start)(void*), void* argument) {
  return vkOld_pthread_create(thread, attributes, start, argument);
}
int __wrap_pthread_join(pthread_t thread, void** result) {
  return vkOld_pthread_join(thread, result);
}
int __wrap_pthread_detach(pthread_t thread) { return vkOld_pthread_detach(thread); }
int __wrap_pthread_once(pthread_once_t* once, void (*function)()) {
  return vkOld_pthread_once(once, function);
}
int __wrap_pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return vkOld_pthread_key_create(key, destructor);
}
// The C++ runtime asks for this one (weakly) to learn whether threads are
// available: with libpthread named, they are.
int __wrap___pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return vkOld_pthread_key_create(key, destructor);
}
int __wrap_pthread_key_delete(pthread_key_t key) { return vkOld_pthread_key_delete(key); }
void* __wrap_pthread_getspecific(pthread_key_t key) { return vkOld_pthread_getspecific(key); }
int __wrap_pthread_setspecific(pthread_key_t key, const void* value) {
  return vkOld_pthread_setspecific(key, value);
}

// --- __libc_single_threaded (glibc 2.32): the C++ runtime skips atomic
// reference counts while it is non-zero. Ours stays zero unless libc itself
// keeps it: atomics always, which is right with any number of threads.
char __libc_single_threaded = 0;

// --- arc4random (glibc 2.36), std::random_device's source: the same
// kernel randomness through getrandom (glibc 2.25), /dev/urandom where the
// kernel refuses that call. Like arc4random it never returns without it.
uint32_t __wrap_arc4random() {
  uint32_t value = 0;
  if (!systemRandomBytes(reinterpret_cast<unsigned char*>(&value), sizeof value)) abort();
  return value;
}

// --- _dl_find_object (glibc 2.35): how the linked-in unwinder finds the
// exception tables of the code a C++ exception passes through. Answered the
// way the unwinder did before that call existed: the loaded object whose
// segments hold the address, and its PT_GNU_EH_FRAME segment. (Built on a
// glibc before 2.35, the runtime does not ask.)
#ifdef DLFO_EH_SEGMENT_TYPE
namespace {
struct ObjectSearch {
  uintptr_t address;
  dl_find_object* result;
  bool found;
};
}  // namespace

static int searchObject(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ObjectSearch*>(data);
  uintptr_t start = UINTPTR_MAX;
  uintptr_t end = 0;
  bool holds = false;
  void* ehFrame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      uintptr_t stop = begin + segment.p_memsz;
      if (search->address >= begin && search->address < stop) holds = true;
      if (begin < start) start = begin;
      if (stop > end) end = stop;
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      ehFrame = reinterpret_cast<void*>(begin);
    }
  }
  if (!holds) return 0;
  *search->result = dl_find_object{};
  search->result->dlfo_map_start = reinterpret_cast<void*>(start);
  search->result->dlfo_map_end = reinterpret_cast<void*>(end);
  search->result->dlfo_eh_frame = ehFrame;
  search->found = true;
  return 1;
}

int __wrap__dl_find_object(void* address, dl_find_object* result) {
  ObjectSearch search{reinterpret_cast<uintptr_t>(address), result, false};
  dl_iterate_phdr(&searchObject, &search);
  return search.found ? 0 : -1;
}
#endif  // DLFO_EH_SEGMENT_TYPE

}  // extern "C"
