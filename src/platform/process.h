// Ending the process.
#pragma once

#include <cstdint>

// Ends this process at once, as a kill would: no cleanup, no flushing. For
// the test hook that stops a run at a chosen step.
[[noreturn]] void endProcessAbruptly(int code);

// This process's identifier, as the system's task list shows it.
int64_t ownProcessId();
