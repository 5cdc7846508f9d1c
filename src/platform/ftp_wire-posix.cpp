// FtpWire over libcurl: one easy handle whose cached control connection
// serves the whole run; every remote path is sent absolute or from the login
// directory, so libcurl only changes directory when the path really changes.
// The transfer itself is in ftp_session-posix.cpp.
#include "platform/ftp_wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/fd-posix.h"
#include "platform/files.h"
#include "platform/ftp_session-posix.h"

namespace {

constexpr long kConnectSeconds = 30;
constexpr long kStallSeconds = 60;

}  // namespace

FtpWire::FtpWire() : impl_(std::make_unique<Impl>()) {}
FtpWire::~FtpWire() = default;

bool FtpWire::connect(const std::string& host, const std::string& user, const std::string& password,
                      bool passive) {
  Impl& s = *impl_;
  s.multi.reset();
  s.easy.reset();
  std::string why;
  const CurlApi* curl = curlApi(why);
  if (curl == nullptr) {
    s.setLocalError(-1, why);
    return false;
  }
  s.curl = curl;
  s.easy = std::unique_ptr<CURL, EasyDeleter>(curl->easyInit(), EasyDeleter{curl});
  s.multi = std::unique_ptr<CURLM, MultiDeleter>(curl->multiInit(), MultiDeleter{curl});
  if (!s.easy || !s.multi) {
    s.setLocalError(CURLE_FAILED_INIT, curl->easyStrerror(CURLE_FAILED_INIT));
    s.multi.reset();  // no half session: later calls must see "not connected"
    s.easy.reset();
    return false;
  }
  CURL* h = s.easy.get();
  s.passive = passive;
  s.binaryForSize = false;
  s.base = "ftp://" + host + "/";
  s.cwd.clear();
  // FTP only; libcurl before 7.85 knows only the older form of the option.
  if (curl->easySetopt(h, CURLOPT_PROTOCOLS_STR, "ftp") == CURLE_UNKNOWN_OPTION) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    curl->easySetopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_FTP));
#pragma GCC diagnostic pop
  }
  curl->easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  curl->easySetopt(h, CURLOPT_ERRORBUFFER, s.errorBuffer);
  curl->easySetopt(h, CURLOPT_USERNAME, user.c_str());
  curl->easySetopt(h, CURLOPT_PASSWORD, password.c_str());
  curl->easySetopt(h, CURLOPT_PORT, 21L);
  curl->easySetopt(h, CURLOPT_FTPPORT, passive ? nullptr : "-");
  curl->easySetopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
  curl->easySetopt(h, CURLOPT_TRANSFERTEXT, 0L);
  // A SIZE before every RETR would cost a round trip per file; the listing
  // already gave the size.
  curl->easySetopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  curl->easySetopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl->easySetopt(h, CURLOPT_ACCEPTTIMEOUT_MS, kConnectSeconds * 1000);
  curl->easySetopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, kStallSeconds);
  curl->easySetopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl->easySetopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl->easySetopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl->easySetopt(h, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl->easySetopt(h, CURLOPT_HEADERDATA, &s);
  curl->easySetopt(h, CURLOPT_WRITEFUNCTION, &Impl::onData);
  curl->easySetopt(h, CURLOPT_WRITEDATA, &s);
  curl->easySetopt(h, CURLOPT_READFUNCTION, &Impl::onRead);
  curl->easySetopt(h, CURLOPT_READDATA, &s);
  if (s.perform(s.base, true, false, nullptr)) return true;
  s.multi.reset();
  s.easy.reset();
  return false;
}

bool FtpWire::changeDirectory(const std::string& directory) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  std::string target = resolvePath(s.cwd, directory);
  if (!s.perform(s.directoryUrl(target), true, false, nullptr)) return false;
  s.cwd = target;
  return true;
}

bool FtpWire::list(FtpRawListing& raw,
                   const std::function<bool(const std::string& text)>& wantNames) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  raw = FtpRawListing();
  if (!s.fetchListing(false, raw.text)) return false;
  if (wantNames(raw.text)) raw.namesRead = s.fetchListing(true, raw.names);
  return true;
}

bool FtpWire::sizeReply(const std::string& remoteName, int32_t& code, std::string& reply) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  // Binary type first: some servers give no size in ASCII type.
  CurlList commands(s.curl->slistAppend(nullptr, "TYPE I"), SlistDeleter{s.curl});
  s.curl->slistAppend(commands.get(), ("SIZE " + remoteName).c_str());
  if (!s.perform(s.directoryUrl(s.cwd), true, false, commands.get())) return false;
  s.binaryForSize = true;
  code = s.lastReplyCode;
  reply = s.lastReply;
  return true;
}

bool FtpWire::get(const std::string& remoteName, const std::string& localPath,
                  std::optional<uint64_t> expectedSize) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  // The data goes to a side file that replaces localPath only when complete,
  // so a broken transfer never leaves a cut-off copy under the real name. It
  // is this run's own and new: whatever stands under its name (a link to a
  // file outside, say) is never written through.
  std::string partPath = localPath + "." + std::to_string(getpid()) + ".part";
  Fd fd(open(partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    if (errno == EEXIST) {
      s.error = ftpFault(errno, FtpFault::fileExists, partPath);
    } else {
      s.setLocalErrno(errno);
    }
    return false;
  }
  s.sinkFd = fd.get();
  if (expectedSize) {
    s.receiveLimit = *expectedSize;
    s.overrunFault = FtpFault::overrun;
  }
  bool ok = s.perform(s.directoryUrl(s.cwd) + s.escape(remoteName), false, false, nullptr);
  s.sinkFd = -1;
  s.receiveLimit = UINT64_MAX;
  if (ok && expectedSize && s.received != *expectedSize) {
    s.error = ftpFault(-1, FtpFault::incomplete);
    s.error.received = s.received;
    s.error.expected = *expectedSize;
    ok = false;
  }
  if (ok && !fd.close()) {
    s.setLocalErrno(errno);
    ok = false;
  }
  // Never over a file that stands there: it is not this transfer's.
  bool taken = false;
  if (ok && !moveFileNoReplace(partPath, localPath, taken)) {
    if (taken) {
      s.error = ftpFault(errno, FtpFault::fileExists, localPath);
    } else {
      s.setLocalErrno(errno);
    }
    ok = false;
  }
  if (!ok) unlink(partPath.c_str());
  return ok;
}

bool FtpWire::put(const std::string& localPath, const std::string& remoteName) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(localPath.c_str(), "rb"), &std::fclose);
  if (!file) {
    s.setLocalErrno(errno, localPath);
    return false;
  }
  struct stat st {};
  if (fstat(fileno(file.get()), &st) == 0) {
    s.curl->easySetopt(s.easy.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  }
  s.source = file.get();
  bool ok = s.perform(s.directoryUrl(s.cwd) + s.escape(remoteName), false, true, nullptr);
  s.source = nullptr;
  s.curl->easySetopt(s.easy.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  return ok;
}

bool FtpWire::remove(const std::string& remoteName) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  // Sent after libcurl has entered the directory, so the bare name is right.
  CurlList commands(s.curl->slistAppend(nullptr, ("DELE " + remoteName).c_str()),
                    SlistDeleter{s.curl});
  return s.perform(s.directoryUrl(s.cwd), true, false, commands.get());
}

bool FtpWire::rename(const std::string& from, const std::string& to) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  // Sent after libcurl has entered the directory, so the bare names are right.
  CurlList commands(s.curl->slistAppend(nullptr, ("RNFR " + from).c_str()), SlistDeleter{s.curl});
  curl_slist* last =
      commands ? s.curl->slistAppend(commands.get(), ("RNTO " + to).c_str()) : nullptr;
  if (last == nullptr) {
    s.setLocalError(CURLE_OUT_OF_MEMORY, s.curl->easyStrerror(CURLE_OUT_OF_MEMORY));
    return false;
  }
  return s.perform(s.directoryUrl(s.cwd), true, false, commands.get());
}

bool FtpWire::fileInfo(const std::string& remoteName, FtpInfoReplies& replies, bool askSize,
                       bool askTime) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  // One command per request, its failure tolerated ("*"), so that the last
  // reply is its answer.
  int32_t codes[2] = {0, 0};
  std::string answers[2];
  const char* commands[2] = {"*SIZE ", "*MDTM "};
  bool asked[2] = {askSize, askTime};
  for (int i = 0; i < 2; ++i) {
    if (!asked[i]) continue;
    // SIZE needs binary mode (servers refuse it in ASCII); a listing may have left ASCII.
    curl_slist* list = nullptr;
    if (i == 0 && !s.binaryForSize) list = s.curl->slistAppend(list, "*TYPE I");
    curl_slist* full = s.curl->slistAppend(list, (commands[i] + remoteName).c_str());
    CurlList command(full != nullptr ? full : list, SlistDeleter{s.curl});
    if (full == nullptr) {
      s.setLocalError(CURLE_OUT_OF_MEMORY, s.curl->easyStrerror(CURLE_OUT_OF_MEMORY));
      return false;
    }
    if (!s.perform(s.directoryUrl(s.cwd), true, false, command.get())) return false;
    if (i == 0) s.binaryForSize = true;
    codes[i] = s.lastReplyCode;
    answers[i] = s.lastReply;
  }
  replies = FtpInfoReplies{codes[0], answers[0], codes[1], answers[1]};
  return true;
}

void FtpWire::close() {
  impl_->multi.reset();  // sends QUIT on the cached connection
  impl_->easy.reset();
  impl_->cwd.clear();
}

const FtpError& FtpWire::lastError() const {
  impl_->error.passiveMode = impl_->passive;
  return impl_->error;
}

// libcurl bounds every wait itself.
void FtpWire::setStallHandler(StallHandler) {}
