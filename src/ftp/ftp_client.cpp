/*
 * Passes calls on to the wire and turns what comes back into parsed values or an error in the
 * operator's words. Failures of the wire leave through fail(), which fills error_; size() fills it
 * itself when the reply cannot be read. Success does not clear error_, so lastError() means
 * something only right after a call returned false.
 */
#include "ftp/ftp_client.h"

#include "ftp/listing_parser.h"
#include "ftp/replies.h"

void FtpClient::setStallHandler(StallHandler handler) { wire_.setStallHandler(handler); }

bool FtpClient::fail() {
  error_ = operatorError(wire_.lastError());
  return false;
}

bool FtpClient::connect(const std::string& host, const std::string& user,
                        const std::string& password, bool passive) {
  // The right side of || runs only on failure, so error_ is replaced then and the result stays
  // false.
  return wire_.connect(host, user, password, passive) || fail();
}

bool FtpClient::changeDirectory(const std::string& directory) {
  return wire_.changeDirectory(directory) || fail();
}

bool FtpClient::list(FtpListing& listing) {
  FtpRawListing raw;
  FtpListing read;
  // Lines of a style not read here may still be files: their names come from NLST.
  auto wantNames = [&read](const std::string& text) {
    // This one parse both decides whether names are asked for and fills read, which is used after
    // the wire returns.
    read = parseListing(text);
    return !read.unreadLines.empty();
  };
  if (!wire_.list(raw, wantNames)) return fail();
  if (raw.namesRead) addNameList(read, raw.names);
  // Assigned only here, so a failed call leaves the caller's listing as it was.
  listing = std::move(read);
  return true;
}

bool FtpClient::size(const std::string& remoteName, uint64_t& size) {
  int32_t code = 0;
  std::string reply;
  if (!wire_.sizeReply(remoteName, code, reply)) return fail();
  if (!parseSizeReply(reply, size)) {
    // The exchange with the server itself succeeded, so the error is built from the reply: "213
    // 7556" gives 7556, "213 abc" ends here.
    error_ = FtpError{code, flattenReply(reply), true, wire_.lastError().passiveMode};
    return false;
  }
  return true;
}

bool FtpClient::get(const std::string& remoteName, const std::string& localPath,
                    std::optional<uint64_t> expectedSize) {
  return wire_.get(remoteName, localPath, expectedSize) || fail();
}

bool FtpClient::put(const std::string& localPath, const std::string& remoteName) {
  return wire_.put(localPath, remoteName) || fail();
}

bool FtpClient::remove(const std::string& remoteName) { return wire_.remove(remoteName) || fail(); }

bool FtpClient::rename(const std::string& from, const std::string& to) {
  return wire_.rename(from, to) || fail();
}

bool FtpClient::fileInfo(const std::string& remoteName, RemoteFileInfo& info, bool askSize,
                         bool askTime) {
  FtpInfoReplies replies;
  if (!wire_.fileInfo(remoteName, replies, askSize, askTime)) return fail();
  readFileInfoReplies(replies.sizeCode, replies.sizeReply, replies.timeCode, replies.timeReply,
                      info);
  return true;
}

void FtpClient::close() { wire_.close(); }
