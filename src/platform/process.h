// Ending the process.
#pragma once

// Ends this process at once, as a kill would: no cleanup, no flushing. For
// the test hook that stops a run at a chosen step.
[[noreturn]] void endProcessAbruptly(int code);
