// FtpClient over the WinINet C API: one internet session, one FTP connection;
// listings come over a short connection of their own (RawListing).

#include "platform/ftp_client.h"

// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#include <wininet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ftp_listing.h"
#include "platform/handle-win32.h"

namespace {

constexpr DWORD kConnectMs = 30000;
constexpr DWORD kStallMs = 60000;
constexpr DWORD kGraceMs = 5000;
constexpr DWORD_PTR kContext = 1;

// Closes an internet handle on every way out.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  ~InternetHandle() { reset(); }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HINTERNET h = nullptr) {
    if (h_ != nullptr) InternetCloseHandle(h_);
    h_ = h;
  }
  // Forgets a handle that someone else has closed already.
  void release() { h_ = nullptr; }
  // Closes now and tells whether the library was content with the end.
  bool close() {
    HINTERNET h = h_;
    h_ = nullptr;
    return h == nullptr || InternetCloseHandle(h) != 0;
  }

 private:
  HINTERNET h_ = nullptr;
};

struct LocalFreeDeleter {
  void operator()(char* text) const { LocalFree(text); }
};

std::string numberText(const char* what, DWORD code) {
  char text[64];
  snprintf(text, sizeof text, "%s %lu", what, static_cast<unsigned long>(code));
  return text;
}

// The system's text for a code in the user's language, on one line; the
// internet library keeps the texts of its own codes in its module.
std::string systemText(DWORD code) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (code >= INTERNET_ERROR_BASE && code <= INTERNET_ERROR_LAST) {
    module = GetModuleHandleA("wininet.dll");
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  } else {
    flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  }
  char* buffer = nullptr;
  DWORD length = FormatMessageA(flags, module, code, LANG_USER_DEFAULT,
                                reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::unique_ptr<char, LocalFreeDeleter> owned(buffer);
  if (length == 0 || buffer == nullptr) {
    return numberText(module ? "Ошибка WinINet" : "Системная ошибка", code);
  }
  std::string text(buffer, length);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Texts an operator can act on for the failures a run meets most.
const char* commonText(DWORD code) {
  switch (code) {
    case ERROR_INTERNET_CANNOT_CONNECT:
      return "Не удаётся соединиться: на узле не работает FTP-сервер или узел недоступен";
    case ERROR_INTERNET_TIMEOUT:
      return "Превышено время ожидания ответа сервера";
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
      return "Не удаётся определить адрес узла";
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_INTERNET_CONNECTION_RESET:
      return "Соединение с сервером прервано";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "Недостаточно места на диске";
    default:
      return nullptr;
  }
}

const char* localText(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return "Нет доступа на запись в локальный каталог";
    case ERROR_PATH_NOT_FOUND:
      return "Локальный каталог не найден";
    default:
      return commonText(code);
  }
}

// Ends a WinINet call that makes no progress for kStallMs by closing the
// handle it works on: not every WinINet bounds the wait on a data connection
// with the receive timeout (Wine's does not), and a stalled exchange must not
// hold a scheduled run for ever.
class StallWatch {
 public:
  StallWatch() : thread_([this] { run(); }) {}
  ~StallWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  void setHandler(FtpClient::StallHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = handler;
  }

  // sidePath: a transfer's side file, removed should the process have to end.
  void arm(HINTERNET handle, const std::string& sidePath = std::string()) {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = handle;
    sidePath_ = sidePath;
    fired_ = false;
    last_ = GetTickCount64();
  }
  void progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = GetTickCount64();
  }
  // Stops watching; true when the watch has closed the handle.
  bool disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = nullptr;
    armed_ = false;
    return fired_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::seconds(1));
      if (watched_ != nullptr && GetTickCount64() - last_ >= kStallMs) {
        // Closing the handle ends a blocked call in WinINet.
        InternetCloseHandle(watched_);
        watched_ = nullptr;
        fired_ = true;
        armed_ = true;
        last_ = GetTickCount64();
      } else if (armed_ && fired_ && GetTickCount64() - last_ >= kGraceMs) {
        // Still blocked: nothing but the end of the process frees the run.
        if (!sidePath_.empty()) DeleteFileA(sidePath_.c_str());
        if (handler_ != nullptr) {
          handler_(FtpError{static_cast<int32_t>(ERROR_INTERNET_TIMEOUT),
                            commonText(ERROR_INTERNET_TIMEOUT), false});
        }
        ExitProcess(static_cast<UINT>(-1));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  HINTERNET watched_ = nullptr;
  std::string sidePath_;
  FtpClient::StallHandler handler_ = nullptr;
  ULONGLONG last_ = 0;
  bool fired_ = false;
  bool armed_ = false;  // a fired watch waits for the call to come back
  bool stop_ = false;
  std::thread thread_;
};

// Winsock for the process, started once.
struct WinsockGlobal {
  WinsockGlobal() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockGlobal() {
    if (ok) WSACleanup();
  }
  WinsockGlobal(const WinsockGlobal&) = delete;
  WinsockGlobal& operator=(const WinsockGlobal&) = delete;
  bool ok = false;
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() { reset(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }
  void reset(SOCKET s = INVALID_SOCKET) {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = s;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// Fetches listings (LIST, NLST) as the server writes them, over an FTP
// connection of its own: WinINet reads only the styles it knows and drops
// the other lines unseen, and it holds any listing whole in memory. Every
// wait is bounded (kStallMs), and so is the listing (kMaxListingBytes).
class RawListing {
 public:
  // A refused step: the server's reply, or a system error code.
  FtpError error;

  bool open(const std::string& host, const std::string& user, const std::string& password,
            bool passive, const std::string& directory) {
    static WinsockGlobal winsock;
    passive_ = passive;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), "21", &hints, &found) != 0 || found == nullptr) {
      return failSystem(ERROR_INTERNET_NAME_NOT_RESOLVED);
    }
    control_.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    bool connected =
        control_.valid() && bounded(control_.get()) &&
        connect(control_.get(), found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
    freeaddrinfo(found);
    if (!connected) return failSystem(ERROR_INTERNET_CANNOT_CONNECT);
    int code = reply();
    if (code != 220) return failReply(code);
    code = command("USER " + user);
    if (code == 331) code = command("PASS " + password);
    if (code != 230) return failReply(code);
    code = command("CWD " + directory);
    if (code != 250) return failReply(code);
    code = command("TYPE A");
    return code == 200 || failReply(code);
  }

  // The listing text of the current directory: LIST, or NLST with namesOnly.
  bool fetch(bool namesOnly, std::string& text) {
    text.clear();
    Socket data;
    Socket listener;
    if (passive_) {
      int code = command("PASV");
      if (code != 227) return failReply(code);
      // The port from the reply; the address of the control connection,
      // which is the server's whatever the reply claims.
      size_t open = lastReply_.find('(');
      unsigned h[6] = {};
      if (open == std::string::npos || sscanf(lastReply_.c_str() + open + 1, "%u,%u,%u,%u,%u,%u",
                                              &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) != 6) {
        return failReply(code);
      }
      sockaddr_in peer{};
      int length = sizeof peer;
      if (getpeername(control_.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return failSystem(WSAGetLastError());
      }
      peer.sin_port = htons(static_cast<u_short>((h[4] & 255) * 256 + (h[5] & 255)));
      data.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
      if (!data.valid() || !bounded(data.get()) ||
          connect(data.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        return failSystem(ERROR_INTERNET_CANNOT_CONNECT);
      }
    } else {
      sockaddr_in local{};
      int length = sizeof local;
      if (getsockname(control_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return failSystem(WSAGetLastError());
      }
      local.sin_port = 0;
      listener.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
      length = sizeof local;
      if (!listener.valid() ||
          bind(listener.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
          listen(listener.get(), 1) != 0 ||
          getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return failSystem(WSAGetLastError());
      }
      const unsigned char* a = reinterpret_cast<const unsigned char*>(&local.sin_addr);
      unsigned port = ntohs(local.sin_port);
      char portCommand[64];
      snprintf(portCommand, sizeof portCommand, "PORT %u,%u,%u,%u,%u,%u", a[0], a[1], a[2], a[3],
               port / 256, port % 256);
      int code = command(portCommand);
      if (code != 200) return failReply(code);
    }
    int code = command(namesOnly ? "NLST" : "LIST");
    // An empty directory: some servers answer NLST with 450 or 550.
    if (namesOnly && (code == 450 || code == 550)) return true;
    if (code != 150 && code != 125) return failReply(code);
    if (!passive_) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(listener.get(), &ready);
      timeval wait{static_cast<long>(kConnectMs / 1000), 0};
      if (select(0, &ready, nullptr, nullptr, &wait) != 1) {
        return failText(static_cast<int32_t>(ERROR_INTERNET_TIMEOUT),
                        "Сервер не открыл соединение для данных (попробуйте пассивный режим /p)");
      }
      data.reset(accept(listener.get(), nullptr, nullptr));
      if (!data.valid() || !bounded(data.get())) return failSystem(WSAGetLastError());
    }
    char buffer[16384];
    for (;;) {
      int got = recv(data.get(), buffer, sizeof buffer, 0);
      if (got == 0) break;
      if (got < 0) return failSystem(WSAGetLastError());
      if (text.size() + static_cast<size_t>(got) > kMaxListingBytes) {
        return failText(-1, "Список файлов длиннее " + std::to_string(kMaxListingBytes >> 20) +
                                " МБ: не принят");
      }
      text.append(buffer, static_cast<size_t>(got));
    }
    data.reset();
    code = reply();
    return code == 226 || code == 250 || failReply(code);
  }

  ~RawListing() {
    if (control_.valid()) {
      std::string quit = "QUIT\r\n";
      send(control_.get(), quit.data(), static_cast<int>(quit.size()), 0);
    }
  }

 private:
  static bool bounded(SOCKET s) {
    DWORD ms = kStallMs;
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) ==
               0 &&
           setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) ==
               0;
  }

  // One line of the control connection without its line end; false at its end.
  bool line(std::string& out) {
    out.clear();
    for (;;) {
      size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        out = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
      }
      if (pending_.size() > 65536) return false;
      char buffer[4096];
      int got = recv(control_.get(), buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

  // The code of the next whole reply (0 when the connection failed); its
  // text is kept for the error.
  int reply() {
    std::string first;
    if (!line(first)) return 0;
    lastReply_ = first + "\r\n";
    if (first.size() < 4 || !isdigit(static_cast<unsigned char>(first[0]))) return 0;
    if (first[3] == '-') {
      std::string next;
      do {
        if (!line(next)) return 0;
        lastReply_ += next + "\r\n";
      } while (!(next.size() >= 4 && next.compare(0, 3, first, 0, 3) == 0 && next[3] == ' '));
    }
    return atoi(first.substr(0, 3).c_str());
  }

  int command(const std::string& text) {
    std::string wire = text + "\r\n";
    if (send(control_.get(), wire.data(), static_cast<int>(wire.size()), 0) !=
        static_cast<int>(wire.size())) {
      return 0;
    }
    return reply();
  }

  bool failReply(int code) {
    if (code == 0) return failSystem(static_cast<DWORD>(ERROR_INTERNET_CONNECTION_ABORTED));
    error = FtpError{code, flattenReply(lastReply_), true};
    return false;
  }
  bool failSystem(DWORD code) {
    const char* common = commonText(code);
    error = FtpError{static_cast<int32_t>(code), common ? common : systemText(code), false};
    return false;
  }
  bool failText(int32_t number, const std::string& text) {
    error = FtpError{number, text, false};
    return false;
  }

  Socket control_;
  std::string pending_;
  std::string lastReply_;
  bool passive_ = false;
};

}  // namespace

struct FtpClient::Impl {
  InternetHandle session;
  InternetHandle connection;
  FtpError error;
  // For the listing's own connection.
  std::string host;
  std::string user;
  std::string password;
  bool passive = false;
  FtpClient::StallHandler stallHandler = nullptr;

  // Records the failure that GetLastError reports right now.
  bool fail() { return fail(GetLastError()); }

  bool fail(DWORD code) {
    // A refused login comes as a code of its own, yet the server said why.
    if (code == ERROR_INTERNET_EXTENDED_ERROR || code == ERROR_INTERNET_LOGIN_FAILURE) {
      DWORD number = 0;
      DWORD length = 0;
      InternetGetLastResponseInfoA(&number, nullptr, &length);
      // However long the reply, all of it: it is what the operator needs.
      std::vector<char> text(length + 1, '\0');
      DWORD size = static_cast<DWORD>(text.size());
      if (InternetGetLastResponseInfoA(&number, text.data(), &size)) {
        std::string reply(text.data(), size < text.size() ? size : text.size() - 1);
        reply.resize(std::strlen(reply.c_str()));
        // The reply as it came over the wire, each line ended by CR LF (not
        // every WinINet keeps the last one).
        if (!reply.empty() && reply.back() != '\n') reply += "\r\n";
        // The reply's own code is what servers document and operators look up.
        int32_t replyCode = static_cast<int32_t>(number);
        if (reply.size() >= 3 && reply[0] >= '1' && reply[0] <= '5' && reply[1] >= '0' &&
            reply[1] <= '9' && reply[2] >= '0' && reply[2] <= '9') {
          replyCode = (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
        }
        error = FtpError{replyCode, flattenReply(reply), true};
        return false;
      }
    }
    const char* common = commonText(code);
    error = FtpError{static_cast<int32_t>(code), common ? common : systemText(code), false};
    return false;
  }

  bool failLocal(DWORD code) {
    const char* text = localText(code);
    error = FtpError{static_cast<int32_t>(code), text ? text : systemText(code), false};
    return false;
  }

  std::unique_ptr<StallWatch> watch;

  // Watches the connection through one call; after a stall the connection
  // is gone (the watch closed it) and the call counts as timed out.
  template <typename Call>
  bool guarded(Call call) {
    watch->arm(connection.get());
    bool ok = call();
    DWORD code = GetLastError();
    if (watch->disarm()) return stalled(connection);
    return ok || fail(code);
  }

  bool stalled(InternetHandle& closed) {
    closed.release();
    if (&closed != &connection) connection.reset();
    error = FtpError{static_cast<int32_t>(ERROR_INTERNET_TIMEOUT),
                     commonText(ERROR_INTERNET_TIMEOUT), false};
    return false;
  }

  bool notConnected() {
    error = FtpError{-1, "Нет соединения с сервером", false};
    return false;
  }

  void setTimeout(DWORD option, DWORD milliseconds) {
    InternetSetOptionA(session.get(), option, &milliseconds, sizeof milliseconds);
  }
};

FtpClient::FtpClient() : impl_(std::make_unique<Impl>()) {}
FtpClient::~FtpClient() = default;

bool FtpClient::connect(const std::string& host, const std::string& user,
                        const std::string& password, bool passive) {
  Impl& s = *impl_;
  s.connection.reset();
  s.session.reset(InternetOpenA("vk4820", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (!s.session) return s.fail();
  // Bounded waits: a silent server must not hang a scheduled run.
  s.setTimeout(INTERNET_OPTION_CONNECT_TIMEOUT, kConnectMs);
  s.setTimeout(INTERNET_OPTION_RECEIVE_TIMEOUT, kStallMs);
  s.setTimeout(INTERNET_OPTION_SEND_TIMEOUT, kStallMs);
  s.setTimeout(INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, kStallMs);
  s.setTimeout(INTERNET_OPTION_DATA_SEND_TIMEOUT, kStallMs);
  s.setTimeout(INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, kStallMs);
  s.setTimeout(INTERNET_OPTION_CONTROL_SEND_TIMEOUT, kStallMs);
  s.connection.reset(InternetConnectA(s.session.get(), host.c_str(), INTERNET_DEFAULT_FTP_PORT,
                                      user.c_str(), password.c_str(), INTERNET_SERVICE_FTP,
                                      passive ? INTERNET_FLAG_PASSIVE : 0, kContext));
  if (!s.connection) return s.fail();
  s.host = host;
  s.user = user;
  s.password = password;
  s.passive = passive;
  if (!s.watch) s.watch = std::make_unique<StallWatch>();
  s.watch->setHandler(s.stallHandler);
  return true;
}

bool FtpClient::changeDirectory(const std::string& directory) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  return s.guarded(
      [&] { return FtpSetCurrentDirectoryA(s.connection.get(), directory.c_str()) != 0; });
}

bool FtpClient::list(FtpListing& listing) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  char directory[MAX_PATH + 1] = {};
  DWORD length = sizeof directory;
  if (!s.guarded(
          [&] { return FtpGetCurrentDirectoryA(s.connection.get(), directory, &length) != 0; })) {
    return false;
  }
  RawListing raw;
  std::string text;
  if (!raw.open(s.host, s.user, s.password, s.passive, directory) || !raw.fetch(false, text)) {
    s.error = raw.error;
    return false;
  }
  listing = parseListing(text);
  // Lines of a style not read here may still be files: their names come from NLST.
  if (!listing.unreadLines.empty() && raw.fetch(true, text)) addNameList(listing, text);
  return true;
}

bool FtpClient::size(const std::string& remoteName, uint64_t& size) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  // Binary type first: some servers give no size in ASCII type.
  for (const std::string& command : {std::string("TYPE I"), "SIZE " + remoteName}) {
    if (!s.guarded([&] {
          return FtpCommandA(s.connection.get(), FALSE, FTP_TRANSFER_TYPE_BINARY, command.c_str(),
                             kContext, nullptr) != 0;
        })) {
      return false;
    }
  }
  DWORD number = 0;
  char text[1024] = {};
  DWORD length = sizeof text - 1;
  if (!InternetGetLastResponseInfoA(&number, text, &length) || !parseSizeReply(text, size)) {
    s.error = FtpError{-1, flattenReply(text), true};
    return false;
  }
  return true;
}

bool FtpClient::get(const std::string& remoteName, const std::string& localPath,
                    std::optional<uint64_t> expectedSize) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  // The data goes to a side file that replaces localPath only when complete,
  // so a broken transfer never leaves a cut-off copy under the real name.
  // It is this run's own and new: whatever stands under its name (a link to
  // a file outside, say) is never written through.
  std::string partPath = localPath + "." + std::to_string(GetCurrentProcessId()) + ".part";
  bool ok = true;
  {
    // Shared for deletion, so that the stall watch can remove it while open.
    Handle out(CreateFileA(partPath.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!out.valid()) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
        s.error = FtpError{static_cast<int32_t>(code), "Файл уже существует: " + partPath, false};
        return false;
      }
      return s.failLocal(code);
    }
    InternetHandle remote;
    ok = s.guarded([&] {
      remote.reset(FtpOpenFileA(s.connection.get(), remoteName.c_str(), GENERIC_READ,
                                FTP_TRANSFER_TYPE_BINARY | INTERNET_FLAG_RELOAD, kContext));
      return static_cast<bool>(remote);
    });
    if (!ok) remote.release();
    uint64_t received = 0;
    std::vector<char> buffer(65536);
    if (ok) s.watch->arm(remote.get(), partPath);
    while (ok) {
      DWORD got = 0;
      BOOL read =
          InternetReadFile(remote.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got);
      DWORD code = GetLastError();
      s.watch->progress();
      if (!read) {
        ok = s.watch->disarm() ? s.stalled(remote) : s.fail(code);
        break;
      }
      if (got == 0) break;
      if (expectedSize && received + got > *expectedSize) {
        // An endless or oversized stream must not fill the disk.
        s.error = FtpError{-1,
                           "Сервер передаёт больше, чем указано в списке файлов: уже " +
                               std::to_string(received + got) + " байт из " +
                               std::to_string(*expectedSize),
                           false};
        ok = false;
        break;
      }
      DWORD written = 0;
      BOOL wrote = WriteFile(out.get(), buffer.data(), got, &written, nullptr);
      if (!wrote || written != got) {
        // A short write that reports success is a full disk.
        ok = s.failLocal(wrote ? ERROR_DISK_FULL : GetLastError());
        break;
      }
      received += got;
    }
    if (s.watch->disarm() && ok) ok = s.stalled(remote);
    if (ok && !remote.close()) ok = s.fail();
    remote.reset();
    if (ok && expectedSize && received != *expectedSize) {
      s.error = FtpError{-1,
                         "Файл получен не полностью: " + std::to_string(received) + " байт из " +
                             std::to_string(*expectedSize),
                         false};
      ok = false;
    }
    if (ok && !out.close()) ok = s.failLocal(GetLastError());
  }
  if (ok && !MoveFileExA(partPath.c_str(), localPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ok = s.failLocal(GetLastError());
  }
  if (!ok) DeleteFileA(partPath.c_str());
  return ok;
}

bool FtpClient::put(const std::string& localPath, const std::string& remoteName) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  return s.guarded([&] {
    return FtpPutFileA(s.connection.get(), localPath.c_str(), remoteName.c_str(),
                       FTP_TRANSFER_TYPE_BINARY, kContext) != 0;
  });
}

bool FtpClient::fileInfo(const std::string& remoteName, RemoteFileInfo& info, bool askSize,
                         bool askTime) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  int32_t codes[3] = {0, 0, 0};
  std::string replies[3];
  const char* commands[3] = {"TYPE I", "SIZE ", "MDTM "};
  // SIZE needs binary mode (servers refuse it in ASCII); a listing may have left ASCII.
  bool asked[3] = {askSize, askSize, askTime};
  for (int i = 0; i < 3; ++i) {
    if (!asked[i]) continue;
    std::string command = commands[i] + (i == 0 ? std::string() : remoteName);
    // A refusal is an answer here: only a lost connection fails the question.
    s.watch->arm(s.connection.get());
    BOOL sent = FtpCommandA(s.connection.get(), FALSE, FTP_TRANSFER_TYPE_BINARY, command.c_str(),
                            kContext, nullptr);
    DWORD code = GetLastError();
    if (s.watch->disarm()) return s.stalled(s.connection);
    if (!sent && code != ERROR_INTERNET_EXTENDED_ERROR) return s.fail(code);
    DWORD number = 0;
    char text[1024] = {};
    DWORD length = sizeof text - 1;
    if (!InternetGetLastResponseInfoA(&number, text, &length)) length = 0;
    replies[i].assign(text, length < sizeof text ? length : sizeof text - 1);
    replies[i].resize(std::strlen(replies[i].c_str()));
    if (i == 0) continue;
    const std::string& r = replies[i];
    if (r.size() >= 3 && r[0] >= '1' && r[0] <= '5' && r[1] >= '0' && r[1] <= '9' && r[2] >= '0' &&
        r[2] <= '9') {
      codes[i] = (r[0] - '0') * 100 + (r[1] - '0') * 10 + (r[2] - '0');
    }
  }
  readFileInfoReplies(codes[1], replies[1], codes[2], replies[2], info);
  return true;
}

bool FtpClient::remove(const std::string& remoteName) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  return s.guarded([&] { return FtpDeleteFileA(s.connection.get(), remoteName.c_str()) != 0; });
}

bool FtpClient::rename(const std::string& from, const std::string& to) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  return s.guarded(
      [&] { return FtpRenameFileA(s.connection.get(), from.c_str(), to.c_str()) != 0; });
}

void FtpClient::close() {
  impl_->watch.reset();
  impl_->connection.reset();
  impl_->session.reset();
}

const FtpError& FtpClient::lastError() const { return impl_->error; }

void FtpClient::setStallHandler(StallHandler handler) {
  impl_->stallHandler = handler;
  if (impl_->watch) impl_->watch->setHandler(handler);
}
