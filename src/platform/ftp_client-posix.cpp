// FtpClient over libcurl: one easy handle whose cached control connection

// serves the whole run; every remote path is sent absolute or from the login
// directory, so libcurl only changes directory when the path really changes.
#include "platform/ftp_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/fd-posix.h"
#include "platform/ftp_listing.h"

namespace {

constexpr long kConnectSeconds = 30;
constexpr long kStallSeconds = 60;

// libcurl's process-wide state, set up before the first handle.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

void initCurlOnce() { static CurlGlobal global; }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The longest single wait of the transfer loop. libcurl 7.88 can leave a
// passive data connection unstarted until its next one-second tick; a short
// poll ends that wait without delaying anything that has work.
constexpr int kPollMs = 1;
// It does so right after the reply to EPSV, with no socket left to wait on:
// a few immediate calls start the connection without that millisecond, which
// otherwise falls on every passive transfer.
constexpr int kImmediateRetries = 4;
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::string localErrorText(int number) {
  switch (number) {
    case ENOSPC:
    case EDQUOT:
      return "Недостаточно места на диске";
    case EACCES:
    case EPERM:
    case EROFS:
      return "Нет доступа на запись в локальный каталог";
    case ENOENT:
    case ENOTDIR:
      return "Локальный каталог не найден";
    default:
      return std::strerror(number);
  }
}

bool isReplyStart(const char* line, size_t size) {
  return size >= 4 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
         line[2] >= '0' && line[2] <= '9' && (line[3] == ' ' || line[3] == '-');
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

}  // namespace

struct FtpClient::Impl {
  std::unique_ptr<CURL, EasyDeleter> easy;
  // Holds the cached control connection; closed (QUIT) before the handle.
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::string base;  // "ftp://host/"
  std::string cwd;   // see resolvePath; empty is the login directory
  FtpError error;

  // The server's replies as the header callback hands them over, line by line.
  std::string reply;
  bool replyOpen = false;
  std::string lastReply;
  int32_t lastReplyCode = 0;

  // Where received data goes: a listing text, a file, or nowhere.
  std::string* listing = nullptr;
  int sinkFd = -1;
  uint64_t received = 0;
  int sinkErrno = 0;
  // More than this ends the transfer at once with the error overrunText().
  uint64_t receiveLimit = UINT64_MAX;
  bool overrun = false;
  std::string (*overrunText)(uint64_t received, uint64_t limit) = nullptr;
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
  bool fetchListing(bool namesOnly, std::string& text);
  CURLcode run();
  bool hasSocketToWaitOn();
  void setLocalError(int32_t number, const std::string& text);
  void failNotConnected();
};

size_t FtpClient::Impl::onHeader(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Impl*>(user);
  size_t length = size * count;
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

size_t FtpClient::Impl::onData(char* data, size_t size, size_t count, void* user) {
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

size_t FtpClient::Impl::onRead(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Impl*>(user);
  size_t n = std::fread(data, 1, size * count, self->source);
  if (n == 0 && std::ferror(self->source)) {
    self->sinkErrno = errno;
    return CURL_READFUNC_ABORT;
  }
  return n;
}

std::string FtpClient::Impl::escape(const std::string& segment) const {
  std::unique_ptr<char, CurlTextDeleter> text(
      curl_easy_escape(easy.get(), segment.c_str(), static_cast<int>(segment.size())));
  return text ? std::string(text.get()) : std::string();
}

// An absolute path starts with an encoded "/", which libcurl sends as part
// of the directory; plain segments are taken from the login directory.
std::string FtpClient::Impl::directoryUrl(const std::string& path) const {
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

void FtpClient::Impl::setLocalError(int32_t number, const std::string& text) {
  error = FtpError{number, text, false};
}

void FtpClient::Impl::failNotConnected() { setLocalError(-1, "Нет соединения с сервером"); }

// Whether libcurl has a socket for the next poll to wait on.
bool FtpClient::Impl::hasSocketToWaitOn() {
  fd_set readable;
  fd_set writable;
  fd_set exceptional;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&exceptional);
  int highest = -1;
  // A socket past FD_SETSIZE is left out: the answer is then "none", and the
  // retries are bounded anyway.
  return curl_multi_fdset(multi.get(), &readable, &writable, &exceptional, &highest) == CURLM_OK &&
         highest >= 0;
}

// curl_easy_perform's loop, with a bounded poll (kPollMs).
CURLcode FtpClient::Impl::run() {
  if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLMcode status = CURLM_OK;
  int retries = 0;
  for (;;) {
    int running = 0;
    status = curl_multi_perform(multi.get(), &running);
    if (status != CURLM_OK || running == 0) break;
    if (retries < kImmediateRetries && !hasSocketToWaitOn()) {
      ++retries;
      continue;
    }
    retries = 0;
    status = curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    if (status != CURLM_OK) break;
  }
  CURLcode result = status == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_OK;
  if (status != CURLM_OK && result == CURLE_OK) result = CURLE_RECV_ERROR;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
      result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), easy.get());
  return result;
}

bool FtpClient::Impl::perform(const std::string& url, bool noBody, bool upload,
                              curl_slist* postQuote) {
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, noBody ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_UPLOAD, upload ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_POSTQUOTE, postQuote);
  reply.clear();
  replyOpen = false;
  lastReply.clear();
  lastReplyCode = 0;
  received = 0;
  sinkErrno = 0;
  overrun = false;
  errorBuffer[0] = '\0';
  CURLcode rc = run();
  curl_easy_setopt(h, CURLOPT_POSTQUOTE, static_cast<curl_slist*>(nullptr));
  if (rc == CURLE_OK) return true;
  if (overrun) {
    setLocalError(-1, overrunText(received, receiveLimit));
    return false;
  }

  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  switch (rc) {
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      if (sinkErrno != 0) {
        setLocalError(rc, localErrorText(sinkErrno));
        return false;
      }
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      setLocalError(rc, "Не удаётся определить адрес узла");
      return false;
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ECONNREFUSED) {
        setLocalError(rc, "Соединение отвергнуто: на узле не работает FTP-сервер");
        return false;
      }
      if (osErrno == EHOSTUNREACH || osErrno == ENETUNREACH) {
        setLocalError(rc, "Узел недоступен");
        return false;
      }
      if (osErrno == ETIMEDOUT) {
        setLocalError(rc, "Превышено время ожидания соединения");
        return false;
      }
      break;
    case CURLE_OPERATION_TIMEDOUT:
      setLocalError(rc, "Превышено время ожидания ответа сервера");
      return false;
    default:
      break;
  }
  // Whatever the server refused, its own words say best why.
  if (lastReplyCode >= 400) {
    error = FtpError{lastReplyCode, flattenReply(lastReply), true};
    return false;
  }
  switch (rc) {
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_ACCEPT_FAILED:
      setLocalError(rc, "Сервер не открыл соединение для данных (попробуйте пассивный режим /p)");
      return false;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      setLocalError(rc, "Соединение с сервером прервано");
      return false;
    default:
      break;
  }
  setLocalError(rc, errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc));
  return false;
}

FtpClient::FtpClient() : impl_(std::make_unique<Impl>()) {}
FtpClient::~FtpClient() = default;

bool FtpClient::connect(const std::string& host, const std::string& user,
                        const std::string& password, bool passive) {
  initCurlOnce();
  Impl& s = *impl_;
  s.multi.reset();
  s.easy.reset(curl_easy_init());
  s.multi.reset(curl_multi_init());
  if (!s.easy || !s.multi) {
    s.setLocalError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    return false;
  }
  CURL* h = s.easy.get();
  s.binaryForSize = false;
  s.base = "ftp://" + host + "/";
  s.cwd.clear();
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.errorBuffer);
  curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(h, CURLOPT_PORT, 21L);
  curl_easy_setopt(h, CURLOPT_FTPPORT, passive ? nullptr : "-");
  curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
  curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, 0L);
  // A SIZE before every RETR would cost a round trip per file; the listing
  // already gave the size.
  curl_easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(h, CURLOPT_ACCEPTTIMEOUT_MS, kConnectSeconds * 1000);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, kStallSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &Impl::onRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &s);
  if (s.perform(s.base, true, false, nullptr)) return true;
  s.multi.reset();
  s.easy.reset();
  return false;
}

bool FtpClient::changeDirectory(const std::string& directory) {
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

namespace {

std::string listingTooLong(uint64_t, uint64_t limit) {
  return "Список файлов длиннее " + std::to_string(limit >> 20) + " МБ: не принят";
}

std::string moreThanListed(uint64_t received, uint64_t limit) {
  return "Сервер передаёт больше, чем указано в списке файлов: уже " + std::to_string(received) +
         " байт из " + std::to_string(limit);
}

}  // namespace

bool FtpClient::Impl::fetchListing(bool namesOnly, std::string& text) {
  text.clear();
  binaryForSize = false;  // a listing leaves the connection in ASCII type
  listing = &text;
  receiveLimit = kMaxListingBytes;
  overrunText = &listingTooLong;
  curl_easy_setopt(easy.get(), CURLOPT_DIRLISTONLY, namesOnly ? 1L : 0L);
  bool ok = perform(directoryUrl(cwd), false, false, nullptr);
  curl_easy_setopt(easy.get(), CURLOPT_DIRLISTONLY, 0L);
  listing = nullptr;
  receiveLimit = UINT64_MAX;
  return ok;
}

bool FtpClient::list(FtpListing& listing) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  std::string text;
  if (!s.fetchListing(false, text)) return false;
  listing = parseListing(text);
  // Lines of a style not read here may still be files: their names come from NLST.
  if (!listing.unreadLines.empty() && s.fetchListing(true, text)) addNameList(listing, text);
  return true;
}

bool FtpClient::size(const std::string& remoteName, uint64_t& size) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  // Binary type first: some servers give no size in ASCII type.
  std::unique_ptr<curl_slist, SlistDeleter> commands(curl_slist_append(nullptr, "TYPE I"));
  curl_slist_append(commands.get(), ("SIZE " + remoteName).c_str());
  if (!s.perform(s.directoryUrl(s.cwd), true, false, commands.get())) return false;
  s.binaryForSize = true;
  if (!parseSizeReply(s.lastReply, size)) {
    s.error = FtpError{s.lastReplyCode, flattenReply(s.lastReply), true};
    return false;
  }
  return true;
}

bool FtpClient::get(const std::string& remoteName, const std::string& localPath,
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
    s.setLocalError(errno,
                    errno == EEXIST ? "Файл уже существует: " + partPath : localErrorText(errno));
    return false;
  }
  s.sinkFd = fd.get();
  if (expectedSize) {
    s.receiveLimit = *expectedSize;
    s.overrunText = &moreThanListed;
  }
  bool ok = s.perform(s.directoryUrl(s.cwd) + s.escape(remoteName), false, false, nullptr);
  s.sinkFd = -1;
  s.receiveLimit = UINT64_MAX;
  if (ok && expectedSize && s.received != *expectedSize) {
    s.setLocalError(-1, "Файл получен не полностью: " + std::to_string(s.received) + " байт из " +
                            std::to_string(*expectedSize));
    ok = false;
  }
  if (ok && !fd.close()) {
    s.setLocalError(errno, localErrorText(errno));
    ok = false;
  }
  if (ok && ::rename(partPath.c_str(), localPath.c_str()) != 0) {
    s.setLocalError(errno, localErrorText(errno));
    ok = false;
  }
  if (!ok) unlink(partPath.c_str());
  return ok;
}

bool FtpClient::put(const std::string& localPath, const std::string& remoteName) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(localPath.c_str(), "rb"), &std::fclose);
  if (!file) {
    s.setLocalError(errno, localErrorText(errno) + ": " + localPath);
    return false;
  }
  struct stat st {};
  if (fstat(fileno(file.get()), &st) == 0) {
    curl_easy_setopt(s.easy.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  }
  s.source = file.get();
  bool ok = s.perform(s.directoryUrl(s.cwd) + s.escape(remoteName), false, true, nullptr);
  s.source = nullptr;
  curl_easy_setopt(s.easy.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  return ok;
}

bool FtpClient::remove(const std::string& remoteName) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  // Sent after libcurl has entered the directory, so the bare name is right.
  std::unique_ptr<curl_slist, SlistDeleter> commands(
      curl_slist_append(nullptr, ("DELE " + remoteName).c_str()));
  return s.perform(s.directoryUrl(s.cwd), true, false, commands.get());
}

bool FtpClient::rename(const std::string& from, const std::string& to) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  // Sent after libcurl has entered the directory, so the bare names are right.
  std::unique_ptr<curl_slist, SlistDeleter> commands(
      curl_slist_append(nullptr, ("RNFR " + from).c_str()));
  curl_slist* last = commands ? curl_slist_append(commands.get(), ("RNTO " + to).c_str()) : nullptr;
  if (last == nullptr) {
    s.setLocalError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    return false;
  }
  return s.perform(s.directoryUrl(s.cwd), true, false, commands.get());
}

bool FtpClient::fileInfo(const std::string& remoteName, RemoteFileInfo& info, bool askSize,
                         bool askTime) {
  Impl& s = *impl_;
  if (!s.easy) {
    s.failNotConnected();
    return false;
  }
  // One command per request, its failure tolerated ("*"), so that the last
  // reply is its answer.
  int32_t codes[2] = {0, 0};
  std::string replies[2];
  const char* commands[2] = {"*SIZE ", "*MDTM "};
  bool asked[2] = {askSize, askTime};
  for (int i = 0; i < 2; ++i) {
    if (!asked[i]) continue;
    // SIZE needs binary mode (servers refuse it in ASCII); a listing may have left ASCII.
    curl_slist* list = nullptr;
    if (i == 0 && !s.binaryForSize) list = curl_slist_append(list, "*TYPE I");
    curl_slist* full = curl_slist_append(list, (commands[i] + remoteName).c_str());
    std::unique_ptr<curl_slist, SlistDeleter> command(full != nullptr ? full : list);
    if (full == nullptr) {
      s.setLocalError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
      return false;
    }
    if (!s.perform(s.directoryUrl(s.cwd), true, false, command.get())) return false;
    if (i == 0) s.binaryForSize = true;
    codes[i] = s.lastReplyCode;
    replies[i] = s.lastReply;
  }
  readFileInfoReplies(codes[0], replies[0], codes[1], replies[1], info);
  return true;
}

void FtpClient::close() {
  impl_->multi.reset();  // sends QUIT on the cached connection
  impl_->easy.reset();
  impl_->cwd.clear();
}

const FtpError& FtpClient::lastError() const { return impl_->error; }

// libcurl bounds every wait itself.
void FtpClient::setStallHandler(StallHandler) {}
