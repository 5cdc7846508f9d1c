// Test-only stops: the run ends at once, as if killed, at the n-th time it
// reaches the step boundary named (VK4820_STOP_AT=step[:n]). The end-to-end
// kill tests and the unit tests of the road stop it at every step this way.
#pragma once

#include <string>

void armTestStop(const std::string& setting);
void testStopPoint(const char* step);
// Unit tests replace the process end (default) by their own action.
using TestStopAction = void (*)(const char* step);
void setTestStopAction(TestStopAction action);
