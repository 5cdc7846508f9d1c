// One FTP control connection: login, directory change, listing, get, put, delete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct FtpError {
  int32_t number = 0;       // server reply code, or the library's / system's error number
  std::string text;         // one line of text for the operator
  bool isServerReply = false;
};

struct FtpEntry {
  std::string name;
  uint32_t sizeLow = 0;
};

class FtpClient {
 public:
  FtpClient();
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Connects to host on port 21 and logs in. Active data connections unless passive.
  bool connect(const std::string& host, const std::string& user, const std::string& password,
               bool passive);
  bool changeDirectory(const std::string& directory);
  // Every entry of the current directory, in the server's order.
  bool list(std::vector<FtpEntry>& entries);
  // Binary transfer of a remote file to localPath (replaced when it exists);
  // a transfer that fails part way leaves no local file behind.
  bool get(const std::string& remoteName, const std::string& localPath);
  bool put(const std::string& localPath, const std::string& remoteName);
  bool remove(const std::string& remoteName);
  void close();

  // What went wrong in the last failed call.
  const FtpError& lastError() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
