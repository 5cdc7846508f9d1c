// The run's line format: fixed-width columns or CSV.
#pragma once

#include <cstddef>
#include <cstdint>

struct DecodedCall;

struct LineFormat {
  bool csv = false;
  int32_t widthA = 12;  // fixed-width column of number A
  int32_t widthB = 24;  // fixed-width column of number B
  bool oem = false;     // lines go to the OEM code page
};

// The line format of the options /d (delimiter 's' or 'c'), /m, /b and /c
// (encoding 'a' or 'o').
LineFormat buildLineFormat(char delimiter, int32_t lengthA, int32_t lengthB, char encoding);

// Room formatCallLine needs: the longest line either layout can make.
constexpr size_t kMaxLineLength = 256;

// Prints one call as its line, CR LF included, into out (kMaxLineLength bytes
// of room) in the run's layout and code page; returns the line's length. The
// bytes are those of the printf formats
//   "%08X %-As %02d.%02d.%04d %02d:%02d:%02d %02d:%02d:%02d %02d:%02d:%02d %-Bs
//    %02d %02d %02d %4s %4s %02d %04X %04X\r\n"  (A, B: the widths; one line)
// and its CSV twin with every column quoted and ", " between them, written
// without printf because it runs once per record.
size_t formatCallLine(const LineFormat& format, const DecodedCall& call, char* out);
