// One FTP control connection over the system's FTP library: login, directory
// change, listing, get, put, delete. It hands back what the server said as
// it came; reading it is for the FTP logic above (src/ftp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/ftp_types.h"

// What the server gave back for a file's SIZE and MDTM questions, as it
// came: the reply codes (0 when not asked or unreadable) and whole texts.
struct FtpInfoReplies {
  int32_t sizeCode = 0;
  std::string sizeReply;
  int32_t timeCode = 0;
  std::string timeReply;
};

// A directory's listing texts as the server sent them.
struct FtpRawListing {
  std::string text;        // LIST
  bool namesRead = false;  // NLST was asked for and answered
  std::string names;       // NLST, when namesRead
};

class FtpWire {
 public:
  FtpWire();
  ~FtpWire();
  FtpWire(const FtpWire&) = delete;
  FtpWire& operator=(const FtpWire&) = delete;

  // Connects to host on port 21 and logs in. Active data connections unless
  // passive. Connecting is bounded (30 s), and so is every wait for the server
  // afterwards (60 s without progress), so a silent server cannot hang a run.
  bool connect(const std::string& host, const std::string& user, const std::string& password,
               bool passive);
  // Changes the remote current directory (absolute or relative; "." stays).
  bool changeDirectory(const std::string& directory);
  // The listing (LIST) of the current directory as the server wrote it; when
  // wantNames says so of that text, its name-only listing (NLST) as well,
  // over the same connection (a refused NLST is no failure). A listing
  // beyond kMaxListingBytes is refused.
  bool list(FtpRawListing& raw, const std::function<bool(const std::string& text)>& wantNames);
  // Asks for the size of a remote file of the current directory (SIZE) in
  // binary type; the reply's code (-1 where the library gives none) and text.
  bool sizeReply(const std::string& remoteName, int32_t& code, std::string& reply);
  // Binary transfer of a remote file of the current directory to localPath
  // (replaced when it exists), through a side file of this run's own that is
  // created new, never through a link. A transfer that fails part way, or
  // that delivers another size than expectedSize when given, leaves
  // localPath as it was and no other file behind; one that delivers more is
  // stopped at once.
  bool get(const std::string& remoteName, const std::string& localPath,
           std::optional<uint64_t> expectedSize = std::nullopt);
  // Binary transfer of localPath into the current directory as remoteName.
  bool put(const std::string& localPath, const std::string& remoteName);
  // Deletes a file of the current directory.
  bool remove(const std::string& remoteName);
  // Renames a file of the current directory (RNFR, RNTO). What a server does
  // when to exists is its own choice: look first where that matters.
  bool rename(const std::string& from, const std::string& to);
  // Asks for a file's size (SIZE) and, with askTime, its time (MDTM). False
  // when the question itself failed (connection lost); a refusal is an answer.
  bool fileInfo(const std::string& remoteName, FtpInfoReplies& replies, bool askSize, bool askTime);
  void close();

  // What went wrong in the last failed call, and in which data connection mode.
  const FtpError& lastError() const;

  // Last resort for a call that stays blocked after its stall timeout and
  // cannot be ended otherwise (a WinINet that ignores both its timeouts and
  // the closing of the handle): the handler reports, then the process ends
  // with -1, leaving no side file of a transfer behind. Never called on
  // platforms whose waits are all bounded.
  using StallHandler = void (*)(const FtpError& error);
  void setStallHandler(StallHandler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
