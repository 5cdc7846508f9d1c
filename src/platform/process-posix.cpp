/*
 * Ends the process through _exit, skipping atexit handlers, and gives its id.
 */
#include "platform/process.h"

#include <unistd.h>

void endProcessAbruptly(int code) { _exit(code); }

int64_t ownProcessId() { return static_cast<int64_t>(getpid()); }
