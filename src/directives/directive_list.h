// The run's list of subscriber directives and its two sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

struct DirectiveEntry {
  char number[12] = {};  // up to 11 digits and a NUL
  int32_t flags = 0;
  char instruction = 0;  // 's', 'u', 'r' (from a file: as written)
};

// Entries in the order they were added.
struct DirectiveList {
  std::list<DirectiveEntry> entries;
  int32_t count() const { return static_cast<int32_t>(entries.size()); }
};

extern DirectiveList directiveList;

// The longest subscriber number an entry holds.
constexpr size_t kMaxNumberDigits = 11;

// Parses "/x=<number>:<flags>" and appends the entry; nullptr when refused.
const DirectiveEntry* parseDirective(const char* text);
// Reads a directive text file into the list: the count added, or -1 (cannot
// open), -2 (an entry refused), -3 (a line that is no directive).
int32_t readDirectiveFile(const char* path);
// Unlinks and frees one entry of the list; returns the entry that followed it
// (the new first entry when the first was removed), nullptr when none did.
const DirectiveEntry* removeDirective(const DirectiveEntry* entry);
// Empties the list.
void freeDirectiveList();
