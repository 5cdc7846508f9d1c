#include "base/test_stop.h"

#if VK_TEST_HOOKS

#include <cstdlib>
#include <cstring>

#include "platform/process.h"

namespace {

const char* gStopStep = nullptr;
std::string gStopName;
int gStopCount = 0;

void endAsKilled(const char*) { endProcessAbruptly(99); }
TestStopAction gStopAction = &endAsKilled;
TestStopAction gStopObserver = nullptr;

}  // namespace

void armTestStop(const std::string& setting) {
  size_t colon = setting.find(':');
  gStopName = setting.substr(0, colon);
  gStopCount = colon == std::string::npos ? 1 : std::atoi(setting.c_str() + colon + 1);
  if (gStopCount < 1) gStopCount = 1;
  gStopStep = gStopName.empty() ? nullptr : gStopName.c_str();
}

void testStopPoint(const char* step) {
  if (gStopObserver != nullptr) gStopObserver(step);
  if (gStopStep == nullptr || std::strcmp(step, gStopStep) != 0) return;
  if (--gStopCount == 0) {
    gStopStep = nullptr;
    gStopAction(step);
  }
}

void setTestStopAction(TestStopAction action) { gStopAction = action ? action : &endAsKilled; }

void setTestStopObserver(TestStopAction observer) { gStopObserver = observer; }

#endif  // VK_TEST_HOOKS
