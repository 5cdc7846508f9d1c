// Reading an FTP directory listing (LIST, NLST) as servers write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/ftp_types.h"

enum class ListingLine {
  entry,    // a file or directory
  nothing,  // a blank line or a "total" line: no entry, nothing lost
  unread,   // a line of no style known here
};

// One listing line: Unix "ls -l" style (month names in any language, numeric
// months, ISO dates), MS-DOS/IIS style, or a bare name (its size unknown).
ListingLine readListingLine(const std::string& line, FtpEntry& entry);

// Every entry of a whole LIST text in its order, a name listed twice taken
// once, and the lines that could not be read.
FtpListing parseListing(const std::string& text);

// Completes a listing with a name-only listing (NLST) of the same directory:
// names not yet listed are added with their size unknown, and an unread line
// that names one of them no longer counts as unread.
void addNameList(FtpListing& listing, const std::string& names);

// The size in a reply to SIZE ("213 7556"); false for any other reply.
bool parseSizeReply(const std::string& reply, uint64_t& size);
