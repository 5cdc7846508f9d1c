/*
 * localtime_r fills the caller's tm, not a buffer shared between threads.
 */
#include "platform/clock.h"

bool localTimeOf(int64_t t, std::tm& out) {
  std::time_t asked = static_cast<std::time_t>(t);
  return localtime_r(&asked, &out) != nullptr;
}
