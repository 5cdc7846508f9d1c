# The portable Linux program (VK_PORTABLE): starts on glibc 2.28 and later
# (Debian 10, RHEL 8) whatever glibc it is built on, with libstdc++ and libgcc
# linked in. tools/check_symbols.py checks the result.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  message(FATAL_ERROR "VK_PORTABLE: the glibc versions pinned are those of x86_64")
endif()
target_compile_options(vkcore PUBLIC -include ${CMAKE_SOURCE_DIR}/src/platform/glibc_pins-posix.h)
# The calls rerouted to glibc_pins-posix.cpp, from our code and from the
# linked-in C++ runtime alike.
set(VK_WRAPPED __libc_start_main stat fstat lstat pthread_create pthread_join pthread_detach
    pthread_once pthread_key_create __pthread_key_create pthread_key_delete pthread_getspecific
    pthread_setspecific arc4random _dl_find_object)
foreach(name ${VK_WRAPPED})
  target_link_options(vkcore PUBLIC -Wl,--wrap=${name})
endforeach()
target_link_options(vkcore PUBLIC -static-libstdc++ -static-libgcc)
# glibc 2.28 keeps dlopen in libdl and threads in libpthread: the program
# must name both (stubs in newer glibc, which has it all in libc).
target_link_libraries(vkcore PUBLIC -Wl,--push-state,--no-as-needed -l:libdl.so.2
                      -l:libpthread.so.0 -Wl,--pop-state)
