// Everything the operator reads goes out here, and only here: the console
// (logLine with a time stamp, logRaw without) and the run log (a copy of the
// console, and logNote's details). One sink for the process.
//
// The run's own thread logs. The one exception is the Windows build's stall
// watch at its last resort: a WinINet call that stays blocked after its handle
// was closed leaves nothing but ending the process, and the watch says why
// while the run's thread is held inside that call; the output lock keeps even
// that text whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#if defined(__GNUC__)
#define VK_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VK_PRINTF(f, a)
#endif

// Formats, converts ANSI->OEM where the platform needs it and writes to standard
// output; silent on the console after setConsoleQuiet(true). A text that begins with " ->"
// continues the current console line and gets no time stamp.
void logLine(const char* format, ...) VK_PRINTF(1, 2);
// The same without a time stamp ever.
void logRaw(const char* format, ...) VK_PRINTF(1, 2);

// /q: logLine and logRaw write to the run log only.
void setConsoleQuiet(bool quiet);

// Writes to the run log only, never the console (details an operator reads
// afterwards: the refused word, a file's counts).
void logNote(const char* format, ...) VK_PRINTF(1, 2);

// One line to standard error, whatever /q says, in the console's code page:
// the end of a run that did not end well, for a scheduler that mails what a
// job says there (cron). Neither the console nor the run log gets it.
void logToStandardError(const char* format, ...) VK_PRINTF(1, 2);

// The run log: a copy of every console line, also under /q, each line with
// its date and time, UTF-8. A new run's lines are appended; a log grown past
// kRunLogLimit is first moved aside as path.1 (path.1 to path.2, ...), the
// oldest of kRunLogKept dropped. A log that cannot be written is silently
// left: it never stops a run.
constexpr uint64_t kRunLogLimit = 1024 * 1024;
constexpr int kRunLogKept = 3;
void openRunLog(const std::string& path);
void closeRunLog();

// "%02d:%02d:%02d" of the seconds, whole days dropped; a static buffer.
const char* formatElapsed(uint32_t seconds);

// The path beside the executable named after it with the extension in place
// of its own ".exe" (if any): /opt/vk4820 -> /opt/vk4820.log, vk4820.exe -> vk4820.log.
std::string besideExecutable(const std::string& executable, const char* extension);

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
