#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"

namespace {

LogSink sink;
bool consoleQuiet = false;
// Keeps each text whole in the run log and on the console (see log.h on the
// one caller that is not the main thread).
std::mutex outputLock;

// The run log's file, open from openRunLog to closeRunLog.
struct RunLogFile {
  std::FILE* file = nullptr;
  bool atLineStart = true;
  ~RunLogFile() { close(); }
  void close() {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
  }
};
RunLogFile runLog;

void toConsole(const char* text, size_t length) {
  if (sink) {
    std::string shown = toConsoleCodePage(text, length);
    sink(shown.data(), shown.size());
  } else if (!consoleWriteUnicode(text, length)) {
    std::string shown = toConsoleCodePage(text, length);
    consoleWrite(shown.data(), shown.size());
  }
}

// Every line of the run log starts with its date and time; a text that
// continues a line (" -> ...") follows it as on the console.
void toRunLog(const char* text, size_t length) {
  if (runLog.file == nullptr || length == 0) return;
  std::tm local{};
  localTimeOf(static_cast<int64_t>(std::time(nullptr)), local);
  char stamp[32];
  int s = snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string utf8 = toUtf8(text, length);
  std::string out;
  size_t start = 0;
  while (start < utf8.size()) {
    size_t end = utf8.find('\n', start);
    end = end == std::string::npos ? utf8.size() : end + 1;
    if (runLog.atLineStart && utf8[start] != '\n') out.append(stamp, static_cast<size_t>(s));
    out.append(utf8, start, end - start);
    runLog.atLineStart = utf8[end - 1] == '\n';
    start = end;
  }
  // Written through at once: a run that is killed keeps its lines.
  if (std::fwrite(out.data(), 1, out.size(), runLog.file) != out.size() ||
      std::fflush(runLog.file) != 0) {
    runLog.close();
  }
}

// Formats into a buffer of the call's own (up to 4111 characters and a NUL);
// a longer message (only a very long command line can make one) is formatted
// whole into a heap text instead of being cut.
VK_PRINTF(3, 0) void emit(bool stamped, bool console, const char* format, va_list args) {
  char lineBuffer[4112];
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
  std::lock_guard<std::mutex> hold(outputLock);
  toRunLog(text, length);
  if (!console) return;
  if (stamped && !(length >= 3 && text[0] == ' ' && text[1] == '-' && text[2] == '>')) {
    std::tm local{};
    localTimeOf(static_cast<int64_t>(std::time(nullptr)), local);
    char stamp[16];
    int s =
        snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec);
    toConsole(stamp, static_cast<size_t>(s));
  }
  toConsole(text, length);
}

void rotate(const std::string& path) {
  uint64_t size = 0;
  if (!fileSize(path, size) || size < kRunLogLimit) return;
  std::string oldest = path + "." + std::to_string(kRunLogKept);
  deleteFile(oldest);
  for (int i = kRunLogKept - 1; i >= 1; --i) {
    std::string from = path + "." + std::to_string(i);
    if (pathExists(from)) replaceFile(from, path + "." + std::to_string(i + 1));
  }
  replaceFile(path, path + ".1");
}

}  // namespace

void setLogSink(LogSink newSink) { sink = std::move(newSink); }

void openRunLog(const std::string& path) {
  runLog.close();
  rotate(path);
  uint64_t size = 0;
  bool fresh = !fileSize(path, size) || size == 0;
  runLog.file = openFile(path, "ab").release();
  runLog.atLineStart = true;
  if (runLog.file == nullptr) return;
  const char* start = utf8FileStart();
  if (fresh && *start != '\0') {
    std::fputs(start, runLog.file);
  } else if (!fresh) {
    // A run killed halfway through a line leaves it open: this run starts its own.
    std::fputs("\n", runLog.file);
  }
}

void closeRunLog() { runLog.close(); }

const char* formatElapsed(uint32_t seconds) {
  static char text[16];
  uint32_t s = seconds % 86400;
  snprintf(text, sizeof text, "%02u:%02u:%02u", s / 3600, (s % 3600) / 60, (s % 3600) % 60);
  return text;
}

std::string besideExecutable(const std::string& executable, const char* extension) {
  std::string stem = executable;
  size_t cut = stem.find_last_of("/\\");
  size_t dot = stem.rfind('.');
  if (dot != std::string::npos && (cut == std::string::npos || dot > cut)) {
    std::string own = stem.substr(dot);
    for (char& c : own) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (own == ".exe") stem.erase(dot);
  }
  return stem + extension;
}

void setConsoleQuiet(bool quiet) { consoleQuiet = quiet; }

void logLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(true, !consoleQuiet, format, args);
  va_end(args);
}

void logRaw(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(false, !consoleQuiet, format, args);
  va_end(args);
}

void logNote(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(false, false, format, args);
  va_end(args);
}

void logToStandardError(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  std::string shown = toConsoleCodePage(text, length);
  std::lock_guard<std::mutex> hold(outputLock);
  consoleWriteError(shown.data(), shown.size());
}
