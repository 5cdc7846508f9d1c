// The two ways to the console: logLine with a time stamp, logRaw without.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#if defined(__GNUC__)
#define VK_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VK_PRINTF(f, a)
#endif

// Formats, converts ANSI->OEM where the platform needs it and writes to standard
// output; silent when runOptions.quiet. A text that begins with " ->" continues
// the current console line and gets no time stamp.
void logLine(const char* format, ...) VK_PRINTF(1, 2);
// The same without a time stamp ever.
void logRaw(const char* format, ...) VK_PRINTF(1, 2);

// Where the console text goes instead of standard output (the tests' capture);
// an empty sink restores standard output.
using LogSink = std::function<void(const char* text, size_t length)>;
void setLogSink(LogSink sink);

// Captures the console text while it lives (tests).
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](const char* text, size_t length) { text_.append(text, length); });
  }
  ~LogCapture() { setLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The text so far, emptied.
  std::string take() {
    std::string text;
    text.swap(text_);
    return text;
  }

 private:
  std::string text_;
};
