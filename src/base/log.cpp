#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/run_options.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace {

LogSink sink;

void write(const char* text, size_t length) {
  if (sink) {
    sink(text, length);
  } else {
    consoleWrite(text, length);
  }
}

// One formatting buffer for every message: up to 4111 characters and a NUL.
char lineBuffer[4112];

// Formats into lineBuffer; a longer message (only a very long command line
// can make one) is formatted whole into a heap text instead of being cut.
VK_PRINTF(2, 0) void emit(bool stamped, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(lineBuffer, sizeof lineBuffer, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  std::string longText;
  char* text = lineBuffer;
  if (static_cast<size_t>(n) >= sizeof lineBuffer) {
    longText.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&longText[0], longText.size(), format, again);
    text = &longText[0];
  }
  va_end(again);
  size_t length = static_cast<size_t>(n);
  toConsoleCodePage(text, length);
  if (stamped && !(length >= 3 && text[0] == ' ' && text[1] == '-' && text[2] == '>')) {
    std::tm local{};
    localTimeOf(static_cast<int64_t>(std::time(nullptr)), local);
    char stamp[16];
    int s =
        snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec);
    write(stamp, static_cast<size_t>(s));
  }
  write(text, length);
}

}  // namespace

void setLogSink(LogSink newSink) { sink = std::move(newSink); }

void logLine(const char* format, ...) {
  if (runOptions.quiet) return;
  va_list args;
  va_start(args, format);
  emit(true, format, args);
  va_end(args);
}

void logRaw(const char* format, ...) {
  if (runOptions.quiet) return;
  va_list args;
  va_start(args, format);
  emit(false, format, args);
  va_end(args);
}
