// Starting another program.
#pragma once

#include <string>
#include <vector>

// Starts program, detached and hidden, with no standard handles, and does not
// wait for it. Windows joins the arguments with blanks into the child's command
// tail as they are; POSIX hands them over as separate words. False when the
// start failed.
bool startDetached(const std::string& program, const std::vector<std::string>& arguments);

// Ends this process at once, as a kill would: no cleanup, no flushing. For
// the test hook that stops a run at a chosen step.
[[noreturn]] void endProcessAbruptly(int code);
