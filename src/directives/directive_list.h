// The run's list of subscriber directives and its two sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

struct DirectiveEntry {
  char number[12] = {};  // 1 to 11 digits and a NUL
  int32_t flags = 0;     // 0 to kMaxFlags
  char instruction = 0;  // 's', 'u', 'r' (from a file: as written)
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

// Results of checkDirective:
constexpr int32_t kDirectiveValid = 0;
constexpr int32_t kDirectiveMalformed = -1;  // not "/x=<number>:<flags>"
constexpr int32_t kDirectiveBadNumber = -2;  // the number is empty, holds other
                                             // characters or more than 11 digits
constexpr int32_t kDirectiveBadFlags = -3;   // the flags are no whole decimal
                                             // number from 0 to kMaxFlags

// Checks "/x=<number>:<flags>" and fills entry from it; one of the codes above.
int32_t checkDirective(const char* text, DirectiveEntry& entry);
// Checks the text and appends its entry to list; nullptr when refused (or no memory).
const DirectiveEntry* parseDirective(DirectiveList& list, const char* text);

// Results of readDirectiveFile besides the count of entries added (>= 0):
constexpr int32_t kDirectiveFileUnreadable = -1;  // cannot be opened or read
constexpr int32_t kDirectiveFileNoMemory = -2;    // an entry could not be stored
constexpr int32_t kDirectiveFileBadLine = -3;     // a line is not "number letter flags"
constexpr int32_t kDirectiveFileBadValue = -4;    // a line's number or flags are refused
constexpr int32_t kDirectiveFileLongLine = -5;    // a line is longer than kMaxDirectiveLine

// The longest line of a directive file, without its line end.
constexpr size_t kMaxDirectiveLine = 126;

// Reads a directive text file into the list: the count added, or one of the
// codes above; badLine, when given, gets the number of the line at fault
// (counted from 1; 0 when no line is at fault).
int32_t readDirectiveFile(DirectiveList& list, const char* path, int32_t* badLine = nullptr);
// Why a directive file was refused, for the operator: one line, no line end.
std::string directiveFileFailureText(int32_t code, int32_t badLine);

// Unlinks and frees one entry of the list; returns the entry that followed it
// (the new first entry when the first was removed), nullptr when none did.
const DirectiveEntry* removeDirective(DirectiveList& list, const DirectiveEntry* entry);
// Empties the list.
void freeDirectiveList(DirectiveList& list);
