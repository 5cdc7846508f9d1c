// FtpWire::Impl over libcurl (ftp_wire-posix.h), the transfer itself: the callbacks that take the
// server's replies and data, the loop that drives the handle, and the
// operator's words for what failed.
#include "platform/ftp_wire-posix.h"

#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The longest single wait of the transfer loop. libcurl 7.88 can leave a
// passive data connection unstarted until its next one-second tick; a short
// poll ends that wait without delaying anything that has work.
constexpr int kPollMs = 1;
// It does so right after the reply to EPSV, with no socket left to wait on:
// a few immediate calls start the connection without that millisecond, which
// otherwise falls on every passive transfer.
constexpr int kImmediateRetries = 4;

bool isReplyStart(const char* line, size_t size) {
  return size >= 4 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
         line[2] >= '0' && line[2] <= '9' && (line[3] == ' ' || line[3] == '-');
}

}  // namespace

FtpFault localFault(int number) {
  switch (number) {
    case ENOSPC:
    case EDQUOT:
      return FtpFault::diskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return FtpFault::noWriteAccess;
    case ENOENT:
    case ENOTDIR:
      return FtpFault::localFolderMissing;
    default:
      return FtpFault::none;
  }
}

// Resolves directory against cwd into a path without "." parts; an absolute
// result begins with "/", a relative one is taken from the login directory.
std::string resolvePath(const std::string& cwd, const std::string& directory) {
  std::string joined = !directory.empty() && directory[0] == '/' ? directory
                       : cwd.empty()                             ? directory
                                                                 : cwd + "/" + directory;
  bool absolute = !joined.empty() && joined[0] == '/';
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= joined.size()) {
    size_t end = joined.find('/', at);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string path = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) path += (i ? "/" : "") + parts[i];
  return path;
}

size_t FtpWire::Impl::onHeader(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Impl*>(user);
  size_t length = size * count;
  // An endless reply must neither fill the memory nor hold the run: the
  // transfer ends at once (libcurl takes a short count as a failure).
  self->replyLines = self->replyOpen ? self->replyLines + 1 : 1;
  size_t held = self->replyOpen ? self->reply.size() : 0;
  if (self->replyLines > kMaxReplyLines || held + length > kMaxReplyBytes) {
    self->replyOverlong = true;
    return 0;
  }
  if (!self->replyOpen) {
    // libcurl also hands over headers of its own making; replies begin with a code.
    if (!isReplyStart(data, length)) return length;
    self->reply.assign(data, length);
    self->lastReplyCode = (data[0] - '0') * 100 + (data[1] - '0') * 10 + (data[2] - '0');
    self->replyOpen = data[3] == '-';
  } else {
    self->reply.append(data, length);
    // A multi-line reply ends with its code and a blank.
    if (isReplyStart(data, length) && data[3] == ' ' &&
        (data[0] - '0') * 100 + (data[1] - '0') * 10 + (data[2] - '0') == self->lastReplyCode) {
      self->replyOpen = false;
    }
  }
  if (!self->replyOpen) self->lastReply = self->reply;
  return length;
}

size_t FtpWire::Impl::onData(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Impl*>(user);
  size_t length = size * count;
  self->received += length;
  if (self->received > self->receiveLimit) {
    // An endless or oversized stream must not fill the disk or the memory.
    self->overrun = true;
    return 0;
  }
  if (self->listing) {
    self->listing->append(data, length);
  } else if (self->sinkFd >= 0) {
    size_t left = length;
    while (left > 0) {
      ssize_t n = ::write(self->sinkFd, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        self->sinkErrno = n < 0 ? errno : ENOSPC;
        return 0;  // libcurl ends the transfer with a write error
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
  }
  return length;
}

size_t FtpWire::Impl::onRead(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Impl*>(user);
  size_t n = std::fread(data, 1, size * count, self->source);
  if (n == 0 && std::ferror(self->source)) {
    self->sinkErrno = errno;
    return CURL_READFUNC_ABORT;
  }
  return n;
}

std::string FtpWire::Impl::escape(const std::string& segment) const {
  char* text = curl->easyEscape(easy.get(), segment.c_str(), static_cast<int>(segment.size()));
  if (text == nullptr) return std::string();
  std::string escaped(text);
  curl->free(text);
  return escaped;
}

// An absolute path starts with an encoded "/", which libcurl sends as part
// of the directory; plain segments are taken from the login directory.
std::string FtpWire::Impl::directoryUrl(const std::string& path) const {
  std::string url = base;
  if (path.empty()) return url;
  size_t at = 0;
  if (path[0] == '/') {
    url += "%2F";
    at = 1;
  }
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    url += escape(path.substr(at, end - at)) + "/";
    at = end + 1;
  }
  if (path == "/") url += "/";
  return url;
}

void FtpWire::Impl::setLocalError(int32_t number, const std::string& text) {
  error = FtpError{number, text, false};
}

void FtpWire::Impl::setLocalErrno(int32_t number, const std::string& path) {
  FtpFault fault = localFault(number);
  std::string detail = fault == FtpFault::none ? std::strerror(number) : std::string();
  if (!path.empty()) detail = detail.empty() ? path : detail + ": " + path;
  error = ftpFault(number, fault, detail);
}

void FtpWire::Impl::failNotConnected() { error = ftpFault(-1, FtpFault::notConnected); }

// Whether libcurl has a socket for the next poll to wait on.
bool FtpWire::Impl::hasSocketToWaitOn() {
  fd_set readable;
  fd_set writable;
  fd_set exceptional;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&exceptional);
  int highest = -1;
  // A socket past FD_SETSIZE is left out: the answer is then "none", and the
  // retries are bounded anyway.
  return curl->multiFdset(multi.get(), &readable, &writable, &exceptional, &highest) == CURLM_OK &&
         highest >= 0;
}

// At most kPollMs for any socket of the transfer. Before curl_multi_poll
// (libcurl 7.66) there is only curl_multi_wait, which returns at once when it
// has no socket to wait on; the pause is then made here, so the loop never spins.
CURLMcode FtpWire::Impl::waitForSockets() {
  if (curl->multiPoll != nullptr) return curl->multiPoll(multi.get(), nullptr, 0, kPollMs, nullptr);
  int ready = 0;
  CURLMcode status = curl->multiWait(multi.get(), nullptr, 0, kPollMs, &ready);
  if (status == CURLM_OK && ready == 0 && !hasSocketToWaitOn()) ::poll(nullptr, 0, kPollMs);
  return status;
}

// curl_easy_perform's loop, with a bounded poll (kPollMs).
CURLcode FtpWire::Impl::run() {
  if (curl->multiAddHandle(multi.get(), easy.get()) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLMcode status = CURLM_OK;
  int retries = 0;
  for (;;) {
    int running = 0;
    status = curl->multiPerform(multi.get(), &running);
    if (status != CURLM_OK || running == 0) break;
    if (retries < kImmediateRetries && !hasSocketToWaitOn()) {
      ++retries;
      continue;
    }
    retries = 0;
    status = waitForSockets();
    if (status != CURLM_OK) break;
  }
  CURLcode result = status == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_OK;
  if (status != CURLM_OK && result == CURLE_OK) result = CURLE_RECV_ERROR;
  int left = 0;
  while (CURLMsg* message = curl->multiInfoRead(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
      result = message->data.result;
    }
  }
  curl->multiRemoveHandle(multi.get(), easy.get());
  return result;
}

bool FtpWire::Impl::perform(const std::string& url, bool noBody, bool upload,
                            curl_slist* postQuote) {
  CURL* h = easy.get();
  curl->easySetopt(h, CURLOPT_URL, url.c_str());
  curl->easySetopt(h, CURLOPT_NOBODY, noBody ? 1L : 0L);
  curl->easySetopt(h, CURLOPT_UPLOAD, upload ? 1L : 0L);
  curl->easySetopt(h, CURLOPT_POSTQUOTE, postQuote);
  reply.clear();
  replyOpen = false;
  lastReply.clear();
  lastReplyCode = 0;
  received = 0;
  sinkErrno = 0;
  overrun = false;
  replyLines = 0;
  replyOverlong = false;
  errorBuffer[0] = '\0';
  CURLcode rc = run();
  curl->easySetopt(h, CURLOPT_POSTQUOTE, static_cast<curl_slist*>(nullptr));
  return rc == CURLE_OK || fail(rc);
}

bool FtpWire::Impl::fail(CURLcode rc) {
  if (overrun) {
    error = ftpFault(-1, overrunFault);
    error.received = received;
    error.expected = receiveLimit;
    return false;
  }
  if (replyOverlong) {
    error = ftpFault(-1, FtpFault::replyTooLong);
    return false;
  }

  long osErrno = 0;
  curl->easyGetinfo(easy.get(), CURLINFO_OS_ERRNO, &osErrno);
  switch (rc) {
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      if (sinkErrno != 0) {
        setLocalErrno(sinkErrno);
        error.number = rc;
        return false;
      }
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      error = ftpFault(rc, FtpFault::hostNotFound);
      return false;
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ECONNREFUSED) {
        error = ftpFault(rc, FtpFault::connectionRefused);
        return false;
      }
      if (osErrno == EHOSTUNREACH || osErrno == ENETUNREACH) {
        error = ftpFault(rc, FtpFault::hostUnreachable);
        return false;
      }
      if (osErrno == ETIMEDOUT) {
        error = ftpFault(rc, FtpFault::connectTimeout);
        return false;
      }
      break;
    case CURLE_OPERATION_TIMEDOUT:
      error = ftpFault(rc, FtpFault::replyTimeout);
      return false;
    default:
      break;
  }
  // Whatever the server refused, its own words say best why.
  if (lastReplyCode >= 400) {
    error = FtpError{lastReplyCode, lastReply, true};
    return false;
  }
  switch (rc) {
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_ACCEPT_FAILED:
      error = ftpFault(rc, FtpFault::noDataConnection);
      return false;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      error = ftpFault(rc, FtpFault::connectionLost);
      return false;
    default:
      break;
  }
  setLocalError(rc, errorBuffer[0] ? errorBuffer : curl->easyStrerror(rc));
  return false;
}

bool FtpWire::Impl::fetchListing(bool namesOnly, std::string& text) {
  text.clear();
  binaryForSize = false;  // a listing leaves the connection in ASCII type
  listing = &text;
  receiveLimit = kMaxListingBytes;
  overrunFault = FtpFault::listingTooLong;
  curl->easySetopt(easy.get(), CURLOPT_DIRLISTONLY, namesOnly ? 1L : 0L);
  bool ok = perform(directoryUrl(cwd), false, false, nullptr);
  curl->easySetopt(easy.get(), CURLOPT_DIRLISTONLY, 0L);
  listing = nullptr;
  receiveLimit = UINT64_MAX;
  return ok;
}
