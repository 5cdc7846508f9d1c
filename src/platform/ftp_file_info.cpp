/*
 * Turns the raw replies to SIZE and MDTM into a RemoteFileInfo, judging each by its code and its
 * text.
 */
#include <cstdlib>

#include "platform/ftp_client.h"

namespace {

// The text after "213 " up to the line end.
std::string replyValue(const std::string& reply) {
  // substr(4) would throw on a reply shorter than four characters, such as an empty one.
  if (reply.size() < 4) return std::string();
  size_t end = reply.find_first_of("\r\n", 4);
  return reply.substr(4, end == std::string::npos ? std::string::npos : end - 4);
}

}  // namespace

void readFileInfoReplies(int32_t sizeCode, const std::string& sizeReply, int32_t timeCode,
                         const std::string& timeReply, RemoteFileInfo& info) {
  info = RemoteFileInfo();
  std::string size = replyValue(sizeReply);
  // Digits only: strtoull would turn "a lot" into 0, a present but empty file.
  if (sizeCode == 213 && !size.empty() &&
      size.find_first_not_of("0123456789") == std::string::npos) {
    info.presence = RemoteFileInfo::present;
    info.size = std::strtoull(size.c_str(), nullptr, 10);
  } else if (sizeCode == 550) {
    info.presence = RemoteFileInfo::absent;
  }
  std::string time = replyValue(timeReply);
  // Independent of presence, so a time may be set while the size stays unknown.
  if (timeCode == 213 && time.size() >= 14) info.modified = time.substr(0, 14);
}
