// The exchange over the run's FTP session.
#pragma once

#include "ftp/ftp_client.h"
#include "road/exchange.h"

// Lets code written against Exchange work over an FTP session that is already open. It keeps no
// state of its own: the current directory and the last error belong to the client, so other users
// of that client share them.
class FtpExchange : public Exchange {
 public:
  explicit FtpExchange(FtpClient& ftp) : ftp_(ftp) {}

  bool enterDirectory(const std::string& directory) override;
  bool list(FtpListing& listing) override;
  bool size(const std::string& name, uint64_t& size) override;
  bool fileInfo(const std::string& name, RemoteFileInfo& info, bool askSize, bool askTime) override;
  bool fetch(const std::string& name, const std::string& localPath,
             std::optional<uint64_t> expectedSize) override;
  bool remove(const std::string& name) override;
  bool put(const std::string& localPath, const std::string& name) override;
  bool rename(const std::string& from, const std::string& to) override;
  const FtpError& lastError() const override;
  void reportError(const FtpError& error) override;

 private:
  // Not owned: the client must outlive this object.
  FtpClient& ftp_;
};
