// Test-only stops: the run ends at once, as if killed, at the n-th time it
// reaches the step boundary named (VK4820_STOP_AT=step[:n]). The end-to-end
// kill tests and the unit tests of the road stop it at every step this way.
// The shipped program is built without them (VK_TEST_HOOKS=0): every call
// below is then empty and VK4820_STOP_AT does nothing.
#pragma once

#include <string>

// Unit tests replace the process end (default) by their own action.
using TestStopAction = void (*)(const char* step);

#if VK_TEST_HOOKS
void armTestStop(const std::string& setting);
void testStopPoint(const char* step);
void setTestStopAction(TestStopAction action);
// Unit tests learn every point a run passes (nullptr: none any more).
void setTestStopObserver(TestStopAction observer);
#else
inline void armTestStop(const std::string&) {}
inline void testStopPoint(const char*) {}
inline void setTestStopAction(TestStopAction) {}
inline void setTestStopObserver(TestStopAction) {}
#endif
