// Test-only stops: the run ends at once, as if killed, at the n-th time it
// reaches the step boundary named (VK4820_STOP_AT=step[:n]). The end-to-end
// kill tests and the unit tests of the road stop it at every step this way.
// The shipped program is built without them (VK_TEST_HOOKS=0): every call
// below is then empty and VK4820_STOP_AT does nothing.
#pragma once

#include <string>
#include <vector>

// Unit tests replace the process end (default) by their own action.
using TestStopAction = void (*)(const char* step);

// A stop point and the road it stands on: "file" (a call-data file's road),
// "changed" (a file changed on the exchange after its conversion, or taken by
// another program), "piece" (between two pieces of a large file's lines) or
// "delivery" (a directive package's).
struct StopPoint {
  const char* name;
  const char* road;
};

#if VK_TEST_HOOKS
// Every stop point, each road's in the order a run meets them: the one list
// the stop tests read. A point passed that it does not name ends the run.
const std::vector<StopPoint>& stopPoints();
// The names of the points on road, in order.
std::vector<std::string> stopPointsOn(const std::string& road);
// VK4820_STOP_AT=? asks for the list: prints "road name" lines and says so.
bool listTestStops(const std::string& setting);
void armTestStop(const std::string& setting);
void testStopPoint(const char* step);
void setTestStopAction(TestStopAction action);
// Unit tests learn every point a run passes (nullptr: none any more).
void setTestStopObserver(TestStopAction observer);
#else
inline bool listTestStops(const std::string&) { return false; }
inline void armTestStop(const std::string&) {}
inline void testStopPoint(const char*) {}
inline void setTestStopAction(TestStopAction) {}
inline void setTestStopObserver(TestStopAction) {}
#endif
