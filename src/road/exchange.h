// The exchange as the road of a call-data file and the directives' delivery
// see it: the few things they ask of one of its directories. The run
// implements it over its FTP session (src/ftp/ftp_exchange.h); the unit
// tests over a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/ftp_types.h"

class Exchange {
 public:
  virtual ~Exchange() = default;

  // Makes the absolute directory the one the calls below work in; false
  // when it cannot be entered (missing, or the session is gone).
  virtual bool enterDirectory(const std::string& directory) = 0;
  // Every entry of the directory, in the exchange's order.
  virtual bool list(FtpListing& listing) = 0;
  // The size of one file (asked on its own, when a listing gave none).
  virtual bool size(const std::string& name, uint64_t& size) = 0;
  // A file's size and, with askTime, its time. False when the question
  // itself failed; a refusal is an answer (presence unknown or absent).
  virtual bool fileInfo(const std::string& name, RemoteFileInfo& info, bool askSize,
                        bool askTime) = 0;
  // Copies a file to localPath whole or not at all (another size than
  // expectedSize is a failure); nothing else is left behind.
  virtual bool fetch(const std::string& name, const std::string& localPath,
                     std::optional<uint64_t> expectedSize) = 0;
  virtual bool remove(const std::string& name) = 0;
  virtual bool put(const std::string& localPath, const std::string& name) = 0;
  virtual bool rename(const std::string& from, const std::string& to) = 0;

  // What went wrong in the last failed call.
  virtual const FtpError& lastError() const = 0;
  // Ends a step's console line with a failure of the exchange.
  virtual void reportError(const FtpError& error) = 0;
};
