/*
 * Ends the process, or runs a replacement action, when a chosen step has been passed a set number
 * of times. armTestStop stores the step and the count, and each testStopPoint call checks its step
 * against the table, tells the observer, then counts down if the step matches. The state is plain
 * globals without a lock.
 */
#include "base/test_stop.h"

#if VK_TEST_HOOKS

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "platform/process.h"

namespace {

const char* gStopStep = nullptr;
std::string gStopName;
int gStopCount = 0;

// Exit code 99 marks a requested stop, apart from the 98 of a step missing from the table.
void endAsKilled(const char*) { endProcessAbruptly(99); }
TestStopAction gStopAction = &endAsKilled;
TestStopAction gStopObserver = nullptr;

}  // namespace

const std::vector<StopPoint>& stopPoints() {
  static const std::vector<StopPoint> points = {
      {"taken", "file"},
      {"transferred", "file"},
      {"local", "file"},
      {"appending", "file"},
      {"appended", "file"},
      {"synced", "file"},
      {"durable", "file"},
      {"deleted", "file"},
      {"remote-gone", "file"},
      {"removed", "file"},
      {"kept-damaged", "file"},
      {"changed", "changed"},
      {"taken-by-other", "changed"},
      {"piece", "piece"},
      {"package-moved", "delivery"},
      {"old-outbox-emptied", "delivery"},
      {"package-taken", "delivery"},
      {"exchange-put-half", "delivery"},  // the unit tests' exchange, its put cut in half
      {"package-sent", "delivery"},
      {"package-renamed", "delivery"},
      {"package-removing", "delivery"},
      {"package-finished", "delivery"},
  };
  return points;
}

std::vector<std::string> stopPointsOn(const std::string& road) {
  std::vector<std::string> names;
  for (const StopPoint& point : stopPoints()) {
    if (road == point.road) names.push_back(point.name);
  }
  return names;
}

bool listTestStops(const std::string& setting) {
  if (setting != "?") return false;
  for (const StopPoint& point : stopPoints()) logRaw("%s %s\n", point.road, point.name);
  return true;
}

void armTestStop(const std::string& setting) {
  size_t colon = setting.find(':');
  gStopName = setting.substr(0, colon);
  // "synced:3" stops at the third pass; "synced" alone, or a count that is zero, negative or no
  // number, stops at the first.
  gStopCount = colon == std::string::npos ? 1 : std::atoi(setting.c_str() + colon + 1);
  if (gStopCount < 1) gStopCount = 1;
  // Points into gStopName's own buffer, so it is set after the name and must be set again whenever
  // the name changes. An empty name disarms the stop.
  gStopStep = gStopName.empty() ? nullptr : gStopName.c_str();
}

void testStopPoint(const char* step) {
  bool listed = false;
  for (const StopPoint& point : stopPoints()) listed = listed || std::strcmp(point.name, step) == 0;
  if (!listed) {
    // A point no stop table names would go untested: the run fails at once.
    logToStandardError("Точка остановки '%s' не внесена в список stopPoints.\n", step);
    endProcessAbruptly(98);
  }
  // Told before the stop, so the observer also learns the point at which the run ends.
  if (gStopObserver != nullptr) gStopObserver(step);
  if (gStopStep == nullptr || std::strcmp(step, gStopStep) != 0) return;
  if (--gStopCount == 0) {
    // Disarmed first: a replacement action may return, and later passes must not count on.
    gStopStep = nullptr;
    gStopAction(step);
  }
}

void setTestStopAction(TestStopAction action) { gStopAction = action ? action : &endAsKilled; }

void setTestStopObserver(TestStopAction observer) { gStopObserver = observer; }

#endif  // VK_TEST_HOOKS
