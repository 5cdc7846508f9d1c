// Force-included (-include) into every file of the portable Linux build
// (VK_PORTABLE). Functions glibc moved into libc in 2.34 have a newer default
// version there; a reference to the older version, which glibc 2.28 has in
// libdl and every newer glibc keeps, lets the program start on both. Calls
// that glibc 2.33 renamed (stat and the like) and those from the linked-in
// C++ runtime are rerouted at link time instead: glibc_pins-posix.cpp.
#pragma once

#if defined(__x86_64__) && defined(__linux__)
__asm__(".symver dlopen,dlopen@GLIBC_2.2.5");
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
__asm__(".symver dlclose,dlclose@GLIBC_2.2.5");
__asm__(".symver dlerror,dlerror@GLIBC_2.2.5");
#endif
