// The state of FtpWire over libcurl and the calls that drive one transfer:
// one easy handle whose cached control connection serves the whole run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/curl_api-posix.h"
#include "platform/ftp_wire.h"

struct EasyDeleter {
  const CurlApi* curl;
  void operator()(CURL* easy) const { curl->easyCleanup(easy); }
};
struct MultiDeleter {
  const CurlApi* curl;
  void operator()(CURLM* multi) const { curl->multiCleanup(multi); }
};
struct SlistDeleter {
  const CurlApi* curl;
  void operator()(curl_slist* list) const { curl->slistFreeAll(list); }
};
using CurlList = std::unique_ptr<curl_slist, SlistDeleter>;

// The fault of a local file error (errno) the operator can act on; none for others.
FtpFault localFault(int number);

// Resolves directory against cwd into a path without "." parts; an absolute
// result begins with "/", a relative one is taken from the login directory.
std::string resolvePath(const std::string& cwd, const std::string& directory);

struct FtpWire::Impl {
  const CurlApi* curl = nullptr;  // set by the first connect
  std::unique_ptr<CURL, EasyDeleter> easy{nullptr, EasyDeleter{nullptr}};
  // Holds the cached control connection; closed (QUIT) before the handle.
  std::unique_ptr<CURLM, MultiDeleter> multi{nullptr, MultiDeleter{nullptr}};
  std::string base;  // "ftp://host/"
  std::string cwd;   // see resolvePath; empty is the login directory
  FtpError error;
  bool passive = false;  // as connect was asked

  // The server's replies as the header callback hands them over, line by line.
  std::string reply;
  bool replyOpen = false;
  size_t replyLines = 0;       // lines of the reply being read
  bool replyOverlong = false;  // it went past kMaxReplyLines or kMaxReplyBytes
  std::string lastReply;
  int32_t lastReplyCode = 0;

  // Where received data goes: a listing text, a file, or nowhere.
  std::string* listing = nullptr;
  int sinkFd = -1;
  uint64_t received = 0;
  int sinkErrno = 0;
  // More than this ends the transfer at once with overrunFault.
  uint64_t receiveLimit = UINT64_MAX;
  bool overrun = false;
  FtpFault overrunFault = FtpFault::overrun;
  FILE* source = nullptr;
  // SIZE needs binary mode (servers refuse it in ASCII); a listing may have left ASCII.
  bool binaryForSize = false;

  char errorBuffer[CURL_ERROR_SIZE] = {};

  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static size_t onData(char* data, size_t size, size_t count, void* user);
  static size_t onRead(char* data, size_t size, size_t count, void* user);

  std::string escape(const std::string& segment) const;
  std::string directoryUrl(const std::string& path) const;
  bool perform(const std::string& url, bool noBody, bool upload, curl_slist* postQuote);
  // Records why a transfer ended with rc; always false.
  bool fail(CURLcode rc);
  bool fetchListing(bool namesOnly, std::string& text);
  CURLcode run();
  bool hasSocketToWaitOn();
  CURLMcode waitForSockets();
  void setLocalError(int32_t number, const std::string& text);
  // A local file error (errno), with the path it concerns when given.
  void setLocalErrno(int32_t number, const std::string& path = std::string());
  void failNotConnected();
};
