/*
 * Ends the process with TerminateProcess and gives its id.
 */
#include "platform/process.h"

#include <windows.h>

void endProcessAbruptly(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  // Reached only if TerminateProcess returns; this keeps the [[noreturn]] promise.
  ExitProcess(static_cast<UINT>(code));
}

int64_t ownProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }
