// The exchange's FTP answers as plain data: filled by the platform's FTP
// wrapper and by the FTP logic above it, read by the road.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A failure whose words the FTP logic chooses (src/ftp), the same on every
// platform; the platform only says which it was.
enum class FtpFault {
  none,                // text says it
  replyTooLong,        // a reply beyond kMaxReplyLines or kMaxReplyBytes
  listingTooLong,      // a listing beyond kMaxListingBytes
  notConnected,        // no session open
  hostNotFound,        // the host's name gives no address
  cannotConnect,       // no FTP server there, or the host out of reach
  connectionRefused,   // the host refused the connection
  hostUnreachable,     // no route to the host
  connectTimeout,      // no answer to the connection
  replyTimeout,        // no answer from the server in time
  connectionLost,      // the connection broke off
  noDataConnection,    // the server opened no data connection (active mode)
  diskFull,            // the local disk is full
  noWriteAccess,       // the local folder refuses writing
  localFolderMissing,  // the local folder is not there
  fileExists,          // a file stands where the transfer would put its own
  incomplete,          // the transfer ended short of the size expected
  overrun,             // the server sends more than the size expected
};

struct FtpError {
  int32_t number = 0;  // server reply code, or the library's / system's error number
  // One line of text for the operator. From the platform's FTP wrapper: the
  // server's reply as it came when isServerReply; for a fault, what follows
  // its words (a path), if anything.
  std::string text;
  bool isServerReply = false;
  bool passiveMode = false;  // the session's data connections were passive (/p)
  FtpFault fault = FtpFault::none;
  uint64_t received = 0;  // incomplete, overrun: bytes received of
  uint64_t expected = 0;  // the size expected
};

// A fault, with what follows its words (a path) when there is something.
inline FtpError ftpFault(int32_t number, FtpFault fault, std::string detail = std::string()) {
  FtpError error;
  error.number = number;
  error.fault = fault;
  error.text = std::move(detail);
  return error;
}

// Whether the server itself turned the request down for good (a 5xx reply:
// no such directory, no rights), as against a session that is gone or a
// reply that never came: those say nothing about the directory.
inline bool refusedByServer(const FtpError& error) {
  return error.isServerReply && error.number >= 500 && error.number < 600;
}

struct FtpEntry {
  std::string name;
  uint64_t size = 0;  // as the listing gives it
  bool isDirectory = false;
  bool sizeKnown = true;  // false for a name the listing gave without its size
  std::string stamp;      // the listing's date and time as written; empty when not given
};

// Whether two listings' date and time texts can be of one file: equal, or
// equal at the precision both show ("Jan 15 08:54" and "Jan 15  2024").
bool stampsAgree(const std::string& a, const std::string& b);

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

// A listing text longer than this is refused rather than held in memory.
constexpr size_t kMaxListingBytes = 64u << 20;

// The most of one server reply that is read: FTP replies are a few lines,
// and an endless one must neither fill the memory nor hold the run.
constexpr size_t kMaxReplyLines = 500;
constexpr size_t kMaxReplyBytes = 32u << 10;
