/*
 * _localtime64_s takes the result first and returns zero on success.
 */
#include "platform/clock.h"

bool localTimeOf(int64_t t, std::tm& out) {
  __time64_t asked = static_cast<__time64_t>(t);
  return _localtime64_s(&out, &asked) == 0;
}
