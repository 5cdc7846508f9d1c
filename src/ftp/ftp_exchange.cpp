/*
 * Forwards the exchange's steps to the FTP client, whose results and last error pass through
 * unchanged. Only entering a directory takes two calls, and reporting goes to the session's code
 * instead of the client.
 */
#include "ftp/ftp_exchange.h"

#include "ftp/session.h"

// "." first, as every step on the exchange has begun: the session is asked
// to answer before it is sent elsewhere.
bool FtpExchange::enterDirectory(const std::string& directory) {
  // When "." fails the second change is not sent, so lastError() then tells of the session and not
  // of the directory.
  return ftp_.changeDirectory(".") && ftp_.changeDirectory(directory);
}

bool FtpExchange::list(FtpListing& listing) { return ftp_.list(listing); }

bool FtpExchange::size(const std::string& name, uint64_t& size) { return ftp_.size(name, size); }

bool FtpExchange::fileInfo(const std::string& name, RemoteFileInfo& info, bool askSize,
                           bool askTime) {
  return ftp_.fileInfo(name, info, askSize, askTime);
}

bool FtpExchange::fetch(const std::string& name, const std::string& localPath,
                        std::optional<uint64_t> expectedSize) {
  return ftp_.get(name, localPath, expectedSize);
}

bool FtpExchange::remove(const std::string& name) { return ftp_.remove(name); }

bool FtpExchange::put(const std::string& localPath, const std::string& name) {
  return ftp_.put(localPath, name);
}

bool FtpExchange::rename(const std::string& from, const std::string& to) {
  return ftp_.rename(from, to);
}

const FtpError& FtpExchange::lastError() const { return ftp_.lastError(); }

// Reports the error given, not the client's latest, so a caller can keep a copy first.
void FtpExchange::reportError(const FtpError& error) { reportFtpError(error); }
