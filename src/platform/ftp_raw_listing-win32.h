// Listings over an FTP connection of the client's own, beside WinINet's.
#pragma once

#include <functional>
#include <string>

#include "platform/ftp_wire.h"

// Logs in to host afresh, changes to directory and reads its LIST into raw
// (and its NLST when wantNames says so of the LIST text); false with error
// set when a step is refused.
bool fetchRawListing(const std::string& host, const std::string& user, const std::string& password,
                     bool passive, const std::string& directory, FtpRawListing& raw,
                     const std::function<bool(const std::string& text)>& wantNames,
                     FtpError& error);
