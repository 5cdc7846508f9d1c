// The run's list of subscriber directives and its two sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

struct DirectiveEntry {
  char number[12] = {};  // 1 to 11 digits and a NUL
  int32_t flags = 0;     // 0 to kMaxFlags
  char instruction = 0;  // 's', 'u', 'r' (from a file: either case, as written)
};

// Entries in the order they were added.
struct DirectiveList {
  std::list<DirectiveEntry> entries;
  int32_t count() const { return static_cast<int32_t>(entries.size()); }
};

// The longest subscriber number an entry holds.
constexpr size_t kMaxNumberDigits = 11;
// The flag bits the exchange knows: 0 to 3 blocks, 4 to 7 reserve.
constexpr int32_t kMaxFlags = 255;

// Why a directive, or a directive file, is refused.
enum class DirectiveError {
  none,
  malformed,  // not "/x=<number>:<flags>"
  badNumber,  // the number is empty, holds other characters or more than 11 digits
  badFlags,   // the flags are no whole decimal number from 0 to kMaxFlags
  // A directive file:
  fileUnreadable,  // cannot be opened or read
  fileNoMemory,    // an entry could not be stored
  fileBadLine,     // a line is not "number letter flags"
  fileBadValue,    // a line's number or flags are refused
  fileBadLetter,   // a line's directive letter is none of s, u, r (either case)
  fileLongLine,    // a line is longer than kMaxDirectiveLine
};

// Why a directive or a directive file was refused, for the operator: one
// line, no line end; badLine is the file's line at fault (0: none).
std::string directiveErrorText(DirectiveError error, int32_t badLine = 0);

// Checks "/x=<number>:<flags>" and fills entry from it.
DirectiveError checkDirective(const char* text, DirectiveEntry& entry);
// Checks the text and appends its entry to list; nullptr when refused (or no memory).
const DirectiveEntry* parseDirective(DirectiveList& list, const char* text);

// The longest line of a directive file, without its line end.
constexpr size_t kMaxDirectiveLine = 126;

struct DirectiveFileRead {
  int32_t added = 0;  // entries added to the list (those before a refused line too)
  DirectiveError error = DirectiveError::none;
  int32_t badLine = 0;  // the line at fault, counted from 1; 0 when no line is
};
// Reads a directive text file into the list.
DirectiveFileRead readDirectiveFile(DirectiveList& list, const char* path);

// Unlinks and frees one entry of the list; returns the entry that followed it
// (the new first entry when the first was removed), nullptr when none did.
const DirectiveEntry* removeDirective(DirectiveList& list, const DirectiveEntry* entry);
// Empties the list.
void freeDirectiveList(DirectiveList& list);
