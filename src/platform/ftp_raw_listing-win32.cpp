// Listings over an FTP connection of the client's own: WinINet reads only the
// listing styles it knows and drops the other lines unseen.

// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ftp_wire-win32.h"

namespace {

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
    if (passive_ ? !connectPassive(data) : !listenActive(listener)) return false;
    int code = command(namesOnly ? "NLST" : "LIST");
    // An empty directory: some servers answer NLST with 450 or 550.
    if (namesOnly && (code == 450 || code == 550)) return true;
    if (code != 150 && code != 125) return failReply(code);
    if (!passive_ && !acceptActive(listener, data)) return false;
    if (!receive(data, text)) return false;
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
  // A passive data connection: to the port of the reply to PASV.
  bool connectPassive(Socket& data) {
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
    return true;
  }

  // An active data connection's listener, announced with PORT.
  bool listenActive(Socket& listener) {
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
    return code == 200 || failReply(code);
  }

  // The server's active data connection, bounded as any other wait.
  bool acceptActive(const Socket& listener, Socket& data) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener.get(), &ready);
    timeval wait{static_cast<long>(kConnectMs / 1000), 0};
    if (select(0, &ready, nullptr, nullptr, &wait) != 1) {
      error = ftpFault(static_cast<int32_t>(ERROR_INTERNET_TIMEOUT), FtpFault::noDataConnection);
      return false;
    }
    data.reset(accept(listener.get(), nullptr, nullptr));
    if (!data.valid() || !bounded(data.get())) return failSystem(WSAGetLastError());
    return true;
  }

  // The data connection's whole text, within kMaxListingBytes.
  bool receive(const Socket& data, std::string& text) {
    char buffer[16384];
    for (;;) {
      int got = recv(data.get(), buffer, sizeof buffer, 0);
      if (got == 0) break;
      if (got < 0) return failSystem(WSAGetLastError());
      if (text.size() + static_cast<size_t>(got) > kMaxListingBytes) {
        return failFault(FtpFault::listingTooLong);
      }
      text.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  static bool bounded(SOCKET s) {
    DWORD ms = kStallMs;
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) ==
               0 &&
           setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) ==
               0;
  }

  // One line of the control connection without its line end; false at its
  // end, when the reply has grown too long (overlong_) or its time is up
  // (lateReply_).
  bool line(std::string& out) {
    out.clear();
    for (;;) {
      size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        out = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        replyBytes_ += end + 1;
        if (++replyLines_ > kMaxReplyLines || replyBytes_ > kMaxReplyBytes) {
          overlong_ = true;
          return false;
        }
        return true;
      }
      if (replyBytes_ + pending_.size() > kMaxReplyBytes) {
        overlong_ = true;
        return false;
      }
      // A reply that keeps coming a little at a time gets no more than one
      // stall time in all, as a silent one.
      ULONGLONG now = GetTickCount64();
      if (now >= replyDeadline_) {
        lateReply_ = true;
        return false;
      }
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(control_.get(), &ready);
      ULONGLONG left = replyDeadline_ - now;
      timeval wait{static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
      int seen = select(0, &ready, nullptr, nullptr, &wait);
      if (seen == 0) {
        lateReply_ = true;
        return false;
      }
      if (seen < 0) return false;
      char buffer[4096];
      int got = recv(control_.get(), buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

  // The code of the next whole reply (0 when the connection failed); its
  // text is kept for the error.
  int reply() {
    replyLines_ = 0;
    replyBytes_ = 0;
    replyDeadline_ = GetTickCount64() + kStallMs;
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
    if (code == 0 && overlong_) return failFault(FtpFault::replyTooLong);
    if (code == 0 && lateReply_) return failSystem(static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
    if (code == 0) return failSystem(static_cast<DWORD>(ERROR_INTERNET_CONNECTION_ABORTED));
    error = FtpError{code, lastReply_, true};
    return false;
  }
  bool failSystem(DWORD code) {
    error = systemError(code, commonFault(code));
    return false;
  }
  bool failFault(FtpFault fault) {
    error = ftpFault(-1, fault);
    return false;
  }

  Socket control_;
  std::string pending_;
  std::string lastReply_;
  // The reply being read: how much of it came, and until when it may come.
  size_t replyLines_ = 0;
  size_t replyBytes_ = 0;
  ULONGLONG replyDeadline_ = 0;
  bool overlong_ = false;
  bool lateReply_ = false;
  bool passive_ = false;
};

}  // namespace

bool fetchRawListing(const std::string& host, const std::string& user, const std::string& password,
                     bool passive, const std::string& directory, FtpRawListing& raw,
                     const std::function<bool(const std::string& text)>& wantNames,
                     FtpError& error) {
  RawListing connection;
  raw = FtpRawListing();
  if (!connection.open(host, user, password, passive, directory) ||
      !connection.fetch(false, raw.text)) {
    error = connection.error;
    return false;
  }
  if (wantNames(raw.text)) raw.namesRead = connection.fetch(true, raw.names);
  return true;
}
