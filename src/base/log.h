// The two ways to the console: logLine with a time stamp, logRaw without.
#pragma once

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
