/*
 * Turns raw server replies and platform failures into data and operator text. readFileInfoReplies
 * cuts the value out of each reply with replyValue and fills the info record. operatorError is the
 * meeting point for failures: a server's reply goes through flattenReply, anything else through
 * faultText, which words the limits and byte counts itself and takes the rest from faultWords. No
 * state is kept between calls.
 */
#include "ftp/replies.h"

#include <cstdlib>

namespace {

// The text after "213 " up to the line end.
std::string replyValue(const std::string& reply) {
  // substr throws when its start lies past the end, so a reply too short for a code and a
  // separator yields an empty value.
  if (reply.size() < 4) return std::string();
  size_t end = reply.find_first_of("\r\n", 4);
  return reply.substr(4, end == std::string::npos ? std::string::npos : end - 4);
}

}  // namespace

void readFileInfoReplies(int32_t sizeCode, const std::string& sizeReply, int32_t timeCode,
                         const std::string& timeReply, RemoteFileInfo& info) {
  // The reset comes first because the caller may reuse info: what the replies do not settle must
  // not keep the values of an earlier file.
  info = RemoteFileInfo();
  std::string size = replyValue(sizeReply);
  // Digits only: "213 a lot" matches neither branch, so presence stays at its default instead of
  // becoming a file of size 0.
  if (sizeCode == 213 && !size.empty() &&
      size.find_first_not_of("0123456789") == std::string::npos) {
    info.presence = RemoteFileInfo::present;
    info.size = std::strtoull(size.c_str(), nullptr, 10);
  } else if (sizeCode == 550) {
    info.presence = RemoteFileInfo::absent;
  }
  std::string time = replyValue(timeReply);
  // Takes YYYYMMDDhhmmss and drops a fraction: "20240115085400.123" becomes "20240115085400". A
  // shorter value leaves modified empty.
  if (timeCode == 213 && time.size() >= 14) info.modified = time.substr(0, 14);
}

std::string flattenReply(const std::string& reply) {
  std::string text;
  text.reserve(reply.size());
  for (char c : reply) {
    if (c == '\0') break;
    // CR and LF are replaced one by one, so a CRLF line end becomes " ;".
    text += c == '\r' ? ' ' : c == '\n' ? ';' : c;
  }
  return text;
}

std::string replyTooLongText() {
  return "Ответ сервера длиннее " + std::to_string(kMaxReplyLines) + " строк или " +
         std::to_string(kMaxReplyBytes >> 10) + " КБ: соединение прервано";
}

namespace {

const char* faultWords(FtpFault fault) {
  switch (fault) {
    case FtpFault::notConnected:
      return "Нет соединения с сервером";
    case FtpFault::hostNotFound:
      return "Не удаётся определить адрес узла";
    case FtpFault::cannotConnect:
      return "Не удаётся соединиться: на узле не работает FTP-сервер или узел недоступен";
    case FtpFault::connectionRefused:
      return "Соединение отвергнуто: на узле не работает FTP-сервер";
    case FtpFault::hostUnreachable:
      return "Узел недоступен";
    case FtpFault::connectTimeout:
      return "Превышено время ожидания соединения";
    case FtpFault::replyTimeout:
      return "Превышено время ожидания ответа сервера";
    case FtpFault::connectionLost:
      return "Соединение с сервером прервано";
    case FtpFault::noDataConnection:
      return "Сервер не открыл соединение для данных (попробуйте пассивный режим /p)";
    case FtpFault::diskFull:
      return "Недостаточно места на диске";
    case FtpFault::noWriteAccess:
      return "Нет доступа на запись в локальный каталог";
    case FtpFault::localFolderMissing:
      return "Локальный каталог не найден";
    case FtpFault::fileExists:
      return "Файл уже существует";
    default:
      return "";
  }
}

std::string bytesOf(const FtpError& error) {
  return std::to_string(error.received) + " байт из " + std::to_string(error.expected);
}

}  // namespace

std::string faultText(const FtpError& error) {
  switch (error.fault) {
    case FtpFault::none:
      // Without a fault the text is already in words and passes unchanged.
      return error.text;
    case FtpFault::replyTooLong:
      return replyTooLongText();
    case FtpFault::listingTooLong:
      return "Список файлов длиннее " + std::to_string(kMaxListingBytes >> 20) + " МБ: не принят";
    case FtpFault::incomplete:
      return "Файл получен не полностью: " + bytesOf(error);
    case FtpFault::overrun:
      return "Сервер передаёт больше, чем указано в списке файлов: уже " + bytesOf(error);
    default:
      break;
  }
  std::string words = faultWords(error.fault);
  // The text, such as a path, follows the words after a colon; without it no colon is left
  // dangling.
  return error.text.empty() ? words : words + ": " + error.text;
}

FtpError operatorError(const FtpError& raw) {
  FtpError error = raw;
  error.text = raw.isServerReply ? flattenReply(raw.text) : faultText(raw);
  // The fault is now part of the text. Clearing it keeps a second pass from putting the same words
  // in front again.
  error.fault = FtpFault::none;
  return error;
}
