// The state of FtpWire over the WinINet C API: the internet session and
// the FTP connection it holds, the watch that ends a stalled call, and the
// faults of the library's failures.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/ftp_wire.h"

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

// The system's text for a code in the user's language, on one line.
std::string systemText(DWORD code);
// The fault of a failure a run meets most, which the operator can act on;
// none for others.
FtpFault commonFault(DWORD code);
// As commonFault, for a failure of the local file a transfer writes.
FtpFault localFault(DWORD code);
// The failure of a code: its fault, or the system's text when it has none.
FtpError systemError(DWORD code, FtpFault fault);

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

  void setHandler(FtpWire::StallHandler handler) {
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
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  HINTERNET watched_ = nullptr;
  std::string sidePath_;
  FtpWire::StallHandler handler_ = nullptr;
  ULONGLONG last_ = 0;
  bool fired_ = false;
  bool armed_ = false;  // a fired watch waits for the call to come back
  bool stop_ = false;
  std::thread thread_;
};

struct FtpWire::Impl {
  InternetHandle session;
  InternetHandle connection;
  FtpError error;
  // For the listing's own connection.
  std::string host;
  std::string user;
  std::string password;
  bool passive = false;
  // The connection is in binary type: set once it answered TYPE I. Nothing
  // on it asks for ASCII (listings come over a connection of their own), so
  // the SIZE before each deletion needs no TYPE of its own after the first.
  bool binaryType = false;
  FtpWire::StallHandler stallHandler = nullptr;
  std::unique_ptr<StallWatch> watch;

  // Records the failure that GetLastError reports right now.
  bool fail() { return fail(GetLastError()); }
  // Records a failure of the library; the server's reply when it has one.
  bool fail(DWORD code);
  // Records a failure of the local file.
  bool failLocal(DWORD code);

  // Watches the connection through one call; after a stall the connection
  // is gone (the watch closed it) and the call counts as timed out. sidePath:
  // a transfer's side file, removed should the process have to end.
  template <typename Call>
  bool guarded(Call call, const std::string& sidePath = std::string()) {
    watch->arm(connection.get(), sidePath);
    bool ok = call();
    DWORD code = GetLastError();
    if (watch->disarm()) return stalled(connection);
    return ok || fail(code);
  }

  // After the watch closed the handle: forgets it, and the connection too.
  bool stalled(InternetHandle& closed);
  bool notConnected();
  // A transfer's data from remote into out (its side file partPath); ends
  // at once when more than expectedSize comes, and fails when less did.
  bool receive(InternetHandle& remote, HANDLE out, std::optional<uint64_t> expectedSize,
               const std::string& partPath);
  void setTimeout(DWORD option, DWORD milliseconds);
};

// Listings over an FTP connection of the client's own, beside WinINet's
// (ftp_raw_listing-win32.cpp): logs in to host afresh, changes to directory
// and reads its LIST into raw (and its NLST when wantNames says so of the
// LIST text); false with error set when a step is refused.
bool fetchRawListing(const std::string& host, const std::string& user, const std::string& password,
                     bool passive, const std::string& directory, FtpRawListing& raw,
                     const std::function<bool(const std::string& text)>& wantNames,
                     FtpError& error);
