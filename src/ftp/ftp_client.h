// One FTP control connection as the program uses it: login, directory change,
// listing, get, put, delete, with the server's answers read and its failures
// in the operator's words. The system's FTP library is behind FtpWire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ftp_wire.h"
#include "util/ftp_types.h"

class FtpClient {
 public:
  // Connects to host on port 21 and logs in. Active data connections unless
  // passive. Connecting is bounded (30 s), and so is every wait for the server
  // afterwards (60 s without progress), so a silent server cannot hang a run.
  bool connect(const std::string& host, const std::string& user, const std::string& password,
               bool passive);
  // Changes the remote current directory (absolute or relative; "." stays).
  bool changeDirectory(const std::string& directory);
  // Every entry of the current directory, in the server's order. Lines of the
  // listing that cannot be read are looked up in a name-only listing; what is
  // still unread is handed back. A listing beyond kMaxListingBytes is refused.
  bool list(FtpListing& listing);
  // The size of a remote file of the current directory, asked of the server (SIZE).
  bool size(const std::string& remoteName, uint64_t& size);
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
  bool fileInfo(const std::string& remoteName, RemoteFileInfo& info, bool askSize = true,
                bool askTime = true);
  void close();

  // What went wrong in the last failed call, and in which data connection mode.
  const FtpError& lastError() const { return error_; }

  // Last resort for a call that stays blocked after its stall timeout and
  // cannot be ended otherwise (a WinINet that ignores both its timeouts and
  // the closing of the handle): the handler reports, then the process ends
  // with -1, leaving no side file of a transfer behind. Never called on
  // platforms whose waits are all bounded. The handler gets the failure as
  // the wire names it (operatorError gives its words).
  using StallHandler = FtpWire::StallHandler;
  void setStallHandler(StallHandler handler);

 private:
  // Takes the wire's failure in the operator's words; always false.
  bool fail();

  FtpWire wire_;
  FtpError error_;
};
