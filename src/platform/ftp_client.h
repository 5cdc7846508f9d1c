// One FTP control connection: login, directory change, listing, get, put, delete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct FtpError {
  int32_t number = 0;  // server reply code, or the library's / system's error number
  std::string text;    // one line of text for the operator
  bool isServerReply = false;
  bool passiveMode = false;  // the session's data connections were passive (/p)
};

struct FtpEntry {
  std::string name;
  uint64_t size = 0;  // as the listing gives it
  bool isDirectory = false;
  bool sizeKnown = true;  // false for a name the listing gave without its size
  std::string stamp;      // the listing's date and time as written; empty when not given
};

// A directory as the server listed it.
struct FtpListing {
  std::vector<FtpEntry> entries;         // in the server's order, each name once
  std::vector<std::string> unreadLines;  // lines read neither as an entry nor by name
};

// What the server says of one file of the current directory.
struct RemoteFileInfo {
  enum Presence { present, absent, unknown };
  Presence presence = unknown;  // unknown: the server offers no SIZE
  uint64_t size = 0;            // when present
  std::string modified;         // MDTM's "YYYYMMDDhhmmss"; empty when not offered
};

class FtpClient {
 public:
  FtpClient();
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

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

// The server's reply text as one console line: CR becomes a blank, LF ";".
std::string flattenReply(const std::string& reply);

// The most of one server reply that is read: FTP replies are a few lines,
// and an endless one must neither fill the memory nor hold the run.
constexpr size_t kMaxReplyLines = 500;
constexpr size_t kMaxReplyBytes = 32u << 10;
// The operator's words for a reply beyond them.
std::string replyTooLongText();

// Fills info from the server's replies to SIZE and MDTM (code and whole text).
void readFileInfoReplies(int32_t sizeCode, const std::string& sizeReply, int32_t timeCode,
                         const std::string& timeReply, RemoteFileInfo& info);
