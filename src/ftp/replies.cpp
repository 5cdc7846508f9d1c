#include "ftp/replies.h"

#include <cstdlib>

namespace {

// The text after "213 " up to the line end.
std::string replyValue(const std::string& reply) {
  if (reply.size() < 4) return std::string();
  size_t end = reply.find_first_of("\r\n", 4);
  return reply.substr(4, end == std::string::npos ? std::string::npos : end - 4);
}

}  // namespace

void readFileInfoReplies(int32_t sizeCode, const std::string& sizeReply, int32_t timeCode,
                         const std::string& timeReply, RemoteFileInfo& info) {
  info = RemoteFileInfo();
  std::string size = replyValue(sizeReply);
  if (sizeCode == 213 && !size.empty() &&
      size.find_first_not_of("0123456789") == std::string::npos) {
    info.presence = RemoteFileInfo::present;
    info.size = std::strtoull(size.c_str(), nullptr, 10);
  } else if (sizeCode == 550) {
    info.presence = RemoteFileInfo::absent;
  }
  std::string time = replyValue(timeReply);
  if (timeCode == 213 && time.size() >= 14) info.modified = time.substr(0, 14);
}

std::string flattenReply(const std::string& reply) {
  std::string text;
  text.reserve(reply.size());
  for (char c : reply) {
    if (c == '\0') break;
    text += c == '\r' ? ' ' : c == '\n' ? ';' : c;
  }
  return text;
}

std::string replyTooLongText() {
  return "Ответ сервера длиннее " + std::to_string(kMaxReplyLines) + " строк или " +
         std::to_string(kMaxReplyBytes >> 10) + " КБ: соединение прервано";
}

FtpError operatorError(const FtpError& raw) {
  FtpError error = raw;
  if (raw.isServerReply) {
    error.text = flattenReply(raw.text);
    return error;
  }
  switch (raw.fault) {
    case FtpFault::replyTooLong:
      error.text = replyTooLongText();
      break;
    case FtpFault::listingTooLong:
      error.text = "Список файлов длиннее " + std::to_string(kMaxListingBytes >> 20) + " МБ: не принят";
      break;
    case FtpFault::none:
      break;
  }
  return error;
}
