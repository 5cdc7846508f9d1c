// Listings over an FTP connection of the client's own, beside WinINet's.
#pragma once

#include <string>

#include "platform/ftp_client.h"
#include "platform/ftp_listing.h"

// Logs in to host afresh, changes to directory and reads its LIST (and its
// NLST when LIST has lines of a style not read here) into listing; false with
// error set when a step is refused.
bool fetchRawListing(const std::string& host, const std::string& user, const std::string& password,
                     bool passive, const std::string& directory, FtpListing& listing,
                     FtpError& error);
