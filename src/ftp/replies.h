// The server's replies read, and put in the operator's words.
#pragma once

#include <cstdint>
#include <string>

#include "util/ftp_types.h"

// The server's reply text as one console line: CR becomes a blank, LF ";".
std::string flattenReply(const std::string& reply);

// The operator's words for a reply beyond kMaxReplyLines or kMaxReplyBytes.
std::string replyTooLongText();

// Fills info from the server's replies to SIZE and MDTM (code and whole text).
void readFileInfoReplies(int32_t sizeCode, const std::string& sizeReply, int32_t timeCode,
                         const std::string& timeReply, RemoteFileInfo& info);

// The operator's words for a failure the platform names by its fault.
std::string faultText(const FtpError& error);

// The failure as the operator reads it: a reply on one line, a fault in words.
FtpError operatorError(const FtpError& raw);
