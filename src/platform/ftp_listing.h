// Reading an FTP directory listing (LIST) as servers write it.
#pragma once

#include <string>
#include <vector>

#include "platform/ftp_client.h"

// One listing line in Unix "ls -l" or MS-DOS style; false for lines that are
// neither (a "total" line, an error text), which carry no entry.
bool parseListingLine(const std::string& line, FtpEntry& entry);

// Every entry of a whole listing text, in its order.
std::vector<FtpEntry> parseListing(const std::string& text);
