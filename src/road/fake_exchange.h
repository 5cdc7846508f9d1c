// Test only: an exchange whose data directory is a folder on the local disk.
// It lives on disk, not in memory, so that what a run stopped as if killed
// (a child process of a death test) did to it is still there for the next run.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "base/log.h"
#include "base/test_stop.h"
#include "road/exchange.h"

class FakeExchange : public Exchange {
 public:
  explicit FakeExchange(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The calls a test can make fail.
  enum class Call { list, fetch, remove, put, rename, fileInfo };
  // The nth call of that kind from now on fails (0: none), refused by the
  // server or, with refused false, cut off (a put leaves half the file).
  void failCall(Call call, int nth, bool refused = true) { failing_[call] = Fault{nth, refused}; }
  // Before the nth call of a kind from now on, the exchange rewrites a file
  // with bytes or, without, removes it (as another program would take it).
  void changeBefore(Call call, int nth, std::string name,
                    std::optional<std::string> bytes = std::nullopt) {
    changes_.push_back(Change{call, nth, std::move(name), std::move(bytes)});
  }
  // Before the nth call of a kind from now on, each file in the folder takes
  // the place of the exchange's file of its name where that is still there
  // (the exchange rewrote it): moved, so once, across runs too.
  void replaceBefore(Call call, int nth, std::filesystem::path folder) {
    replacements_.push_back(Replacement{call, nth, std::move(folder)});
  }

  // The directory to enter is missing.
  bool missingDirectory = false;
  // The session is gone: no directory can be entered.
  bool sessionLost = false;
  // When set, every rename to a final name ("*.tsk") is written down here, one
  // name a line, as the exchange took it: a stopped run's too.
  std::filesystem::path arrivals;

  // What the exchange does meanwhile, as one writing its files in place
  // would: after the nth listing (from 1), and after each transfer of a file
  // (the transfer took it as it was before).
  std::function<void(int nth)> afterList;
  std::function<void(const std::string& name)> afterFetch;
  int listings = 0;  // listings made, failed ones too

  // Names whose deletion the exchange answers with a refusal.
  std::set<std::string> refusedDeletions;
  // Names whose deletion it confirms but leaves the file there.
  std::set<std::string> deletionsIgnored;

  // Its one directory is every directory.
  bool enterDirectory(const std::string&) override {
    if (sessionLost) return fail("connection lost");
    return !missingDirectory || refuse(550, "No such directory");
  }

  bool list(FtpListing& listing) override {
    changesNow(Call::list);
    listing = FtpListing();
    ++listings;
    if (faultNow(Call::list)) return false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
      FtpEntry entry;
      entry.name = e.path().filename().string();
      entry.isDirectory = e.is_directory();
      if (!entry.isDirectory) entry.size = e.file_size();
      listing.entries.push_back(entry);
    }
    if (afterList) afterList(listings);
    return !ec || fail("listing failed");
  }

  bool size(const std::string& name, uint64_t& size) override {
    std::error_code ec;
    size = std::filesystem::file_size(folder_ / name, ec);
    return !ec || refuse(550, "No such file");
  }

  bool fileInfo(const std::string& name, RemoteFileInfo& info, bool askSize, bool) override {
    changesNow(Call::fileInfo);
    info = RemoteFileInfo();
    if (!askSize) return true;
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(folder_ / name, ec);
    info.presence = ec ? RemoteFileInfo::absent : RemoteFileInfo::present;
    if (!ec) info.size = size;
    return true;
  }

  bool fetch(const std::string& name, const std::string& localPath,
             std::optional<uint64_t> expectedSize) override {
    changesNow(Call::fetch);
    std::string bytes;
    if (faultNow(Call::fetch)) return false;
    if (!read(folder_ / name, bytes)) return refuse(550, "No such file");
    if (expectedSize && bytes.size() != *expectedSize) return fail("size differs");
    // Named as the program's transfers name theirs: a stopped run's is found.
    std::string side = localPath + "." + std::to_string(getpid()) + ".part";
    {
      std::ofstream out(side, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out) return fail("write failed");
    }
    std::error_code ec;
    std::filesystem::rename(side, localPath, ec);
    if (ec) return fail("rename failed");
    if (afterFetch) afterFetch(name);
    return true;
  }

  bool remove(const std::string& name) override {
    changesNow(Call::remove);
    if (faultNow(Call::remove)) return false;
    if (refusedDeletions.count(name) != 0) return refuse(550, "Permission denied");
    if (deletionsIgnored.count(name) != 0) return true;
    std::error_code ec;
    return std::filesystem::remove(folder_ / name, ec) || refuse(550, "No such file");
  }

  // Written in two halves, with a stop point between: a run stopped there
  // leaves a cut-off file, as a transfer that broke off does.
  bool put(const std::string& localPath, const std::string& name) override {
    std::string bytes;
    if (!read(localPath, bytes)) return fail("cannot read the local file");
    bool cut = false;
    if (faultNow(Call::put, &cut) && !cut) return false;
    size_t half = bytes.size() / 2;
    std::ofstream out(folder_ / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(half));
    out.flush();
    if (cut) return false;
    testStopPoint("exchange-put-half");
    out.write(bytes.data() + half, static_cast<std::streamsize>(bytes.size() - half));
    out.close();
    return !out.fail() || fail("put failed");
  }

  bool rename(const std::string& from, const std::string& to) override {
    if (faultNow(Call::rename)) return false;
    std::error_code ec;
    std::filesystem::rename(folder_ / from, folder_ / to, ec);
    if (ec) return refuse(550, "No such file");
    if (!arrivals.empty() && to.size() > 4 && to.compare(to.size() - 4, 4, ".tsk") == 0) {
      std::ofstream log(arrivals, std::ios::app);
      log << to << '\n';
    }
    return true;
  }

  const FtpError& lastError() const override { return error_; }
  void reportError(const FtpError& error) override {
    logLine(" -> Ошибка #%d '%s'\n", error.number, error.text.c_str());
  }

 private:
  static bool read(const std::filesystem::path& p, std::string& bytes) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  }
  bool refuse(int32_t code, const char* text) {
    error_ = FtpError{code, text, true};
    return false;
  }
  bool fail(const char* text) {
    error_ = FtpError{0, text, false};
    return false;
  }

  struct Fault {
    int nth = 0;
    bool refused = true;
  };
  // Whether this call is the one to fail (counts it); its error is set. A
  // cut-off one tells cut when asked, and leaves the failing to the caller.
  bool faultNow(Call call, bool* cut = nullptr) {
    auto found = failing_.find(call);
    if (found == failing_.end() || found->second.nth <= 0 || --found->second.nth > 0) return false;
    if (found->second.refused) {
      refuse(451, "Refused for the test");
      return true;
    }
    fail("connection cut");
    if (cut != nullptr) *cut = true;
    return true;
  }

  struct Change {
    Call call;
    int nth;
    std::string name;
    std::optional<std::string> bytes;
  };
  void changesNow(Call call) {
    for (Change& c : changes_) {
      if (c.call != call || c.nth <= 0 || --c.nth > 0) continue;
      std::error_code ec;
      if (!c.bytes) {
        std::filesystem::remove(folder_ / c.name, ec);
        continue;
      }
      std::ofstream out(folder_ / c.name, std::ios::binary | std::ios::trunc);
      out.write(c.bytes->data(), static_cast<std::streamsize>(c.bytes->size()));
    }
    for (Replacement& r : replacements_) {
      if (r.call != call || r.nth <= 0 || --r.nth > 0) continue;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(r.folder, ec)) {
        std::filesystem::path target = folder_ / e.path().filename();
        if (std::filesystem::exists(target, ec)) std::filesystem::rename(e.path(), target, ec);
      }
    }
  }

  std::filesystem::path folder_;
  std::vector<Change> changes_;
  struct Replacement {
    Call call;
    int nth;
    std::filesystem::path folder;
  };
  std::vector<Replacement> replacements_;
  std::map<Call, Fault> failing_;
  FtpError error_;
};
