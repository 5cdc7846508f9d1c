// Placeholders until the directives land.
#include "directives/directive_list.h"
#include "directives/upload.h"

// Holds the global directive list, which freeing empties; parsing, reading and uploading leave it
// untouched and return constants.
DirectiveList directiveList;

const DirectiveEntry* parseDirective(const char*) { return nullptr; }
int32_t readDirectiveFile(const char*) { return -1; }
void freeDirectiveList() { directiveList.entries.clear(); }
int32_t uploadDirectives() { return -2; }
