#include "platform/files.h"
#include "platform/directory_lock.h"
#include "platform/durable_append.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// A fresh folder of this test, removed with everything in it at the end.
class Folder {
 public:
  explicit Folder(const char* name) : path_(fs::temp_directory_path() / name) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  // Paths as the program holds them: UTF-8.
  std::string file(const char* name) const { return (path_ / fs::u8path(name)).u8string(); }
  std::string path() const { return path_.u8string(); }

 private:
  fs::path path_;
};

std::string contents(const std::string& path) {
  std::ifstream f(fs::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write(const std::string& path, const std::string& text) {
  std::ofstream(fs::u8path(path), std::ios::binary) << text;
}

}  // namespace

TEST(JournalFiles, AppendTruncateAndReplace) {
  Folder dir("vk4820-files-test");
  std::string journal = dir.file(".journal");
  {
    DurableAppendFile out;
    ASSERT_TRUE(out.open(journal, true));
    ASSERT_TRUE(out.append("one\n", 4));
    ASSERT_TRUE(out.append("two\n", 4));
  }
  {
    DurableAppendFile out;  // opened again: appends, never overwrites
    ASSERT_TRUE(out.open(journal, true));
    ASSERT_TRUE(out.append("three\n", 6));
  }
  EXPECT_EQ(contents(journal), "one\ntwo\nthree\n");
  uint64_t size = 0;
  ASSERT_TRUE(fileSize(journal, size));
  EXPECT_EQ(size, 14u);
  EXPECT_FALSE(fileSize(dir.file("missing"), size));
  EXPECT_FALSE(fileSize(dir.path(), size));  // a directory has no size here

  ASSERT_TRUE(truncateFile(journal, 4));
  EXPECT_EQ(contents(journal), "one\n");

  std::string fresh = dir.file(".journal.new");
  {
    DurableAppendFile out;
    write(fresh, "stale");
    ASSERT_TRUE(out.open(fresh, true, true));  // fresh: what was there goes
    ASSERT_TRUE(out.append("new\n", 4));
  }
  ASSERT_TRUE(replaceFile(fresh, journal));
  EXPECT_EQ(contents(journal), "new\n");
  EXPECT_FALSE(pathExists(fresh));
  EXPECT_TRUE(syncDirectory(dir.path()));
}

// Names in any script reach the file system as written, whatever the system's
// language: the program holds them as UTF-8, Windows hands them on as UTF-16.
TEST(LocalNames, AnyScriptThroughEveryFileCall) {
  Folder dir("vk4820-names-test");
  std::error_code probe;
  fs::create_directory(fs::u8path(dir.file("проба δ")), probe);
  if (probe) GTEST_SKIP() << "no such names on this file system (Wine without a UTF-8 locale)";
  const std::string folder = dir.file("Данные звонков δ");
  ASSERT_TRUE(makeDirectory(folder));
  EXPECT_TRUE(fs::is_directory(fs::u8path(folder)));
  const std::string day = folder + kPathSeparator + "20240115 é.txt";
  {
    FileAppendBatch batch;
    ASSERT_EQ(batch.append(day, "one\n", 4), AppendResult::created);
    ASSERT_TRUE(batch.commit());
  }
  {
    FilePtr more = openFile(day, "ab");
    ASSERT_TRUE(more);
    std::fputs("two\n", more.get());
  }
  EXPECT_EQ(contents(day), "one\ntwo\n");
  std::vector<FoundFile> found;
  ASSERT_TRUE(findFiles(folder, "*.txt", found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "20240115 é.txt");
  EXPECT_EQ(found[0].size, 8u);
  EXPECT_TRUE(pathExists(day));
  EXPECT_EQ(localPathKind(day), PathKind::regularFile);
  ReadOpen opened;
  EXPECT_TRUE(openRegularStream(day, false, opened));
  {
    DirectoryLock lock;
    EXPECT_EQ(lock.acquire(folder, 0), DirectoryLock::locked);
  }

  const std::string package = folder + kPathSeparator + "пакет.tsk";
  int fd = createNewFile(package);
  ASSERT_GE(fd, 0);
  closeDescriptor(fd);
  errno = 0;
  EXPECT_LT(createNewFile(package), 0);
  EXPECT_EQ(errno, EEXIST);
  const std::string moved = folder + kPathSeparator + "перенесён.txt";
  ASSERT_TRUE(replaceFile(day, moved));
  EXPECT_EQ(contents(moved), "one\ntwo\n");
  EXPECT_TRUE(deleteFile(moved));
  EXPECT_TRUE(deleteFile(package));
  EXPECT_TRUE(fs::is_empty(fs::u8path(folder)));
}

TEST(MoveNoReplace, NeverOverAFileThatStandsThere) {
  Folder dir("vk4820-move-test");
  std::string side = dir.file("copy.part");
  std::string theirs = dir.file("A.d01");
  write(side, "ours");
  write(theirs, "theirs");
  bool taken = false;
  EXPECT_FALSE(moveFileNoReplace(side, theirs, taken));
  EXPECT_TRUE(taken);
  // The case twin is the same file where names ignore case.
  taken = false;
  EXPECT_EQ(moveFileNoReplace(side, dir.file("a.d01"), taken), !kCaseInsensitiveNames);
  EXPECT_EQ(taken, kCaseInsensitiveNames);
  EXPECT_EQ(contents(theirs), "theirs");
  if (kCaseInsensitiveNames) {
    EXPECT_EQ(contents(side), "ours");
    taken = true;
    EXPECT_TRUE(moveFileNoReplace(side, dir.file("b.d01"), taken));
    EXPECT_FALSE(taken);
    EXPECT_EQ(contents(dir.file("b.d01")), "ours");
  } else {
    EXPECT_EQ(contents(dir.file("a.d01")), "ours");
  }
  EXPECT_FALSE(pathExists(side));
  EXPECT_FALSE(moveFileNoReplace(side, dir.file("c.d01"), taken));  // nothing to move
  EXPECT_FALSE(taken);
}

// Appends of several call-data files gathered into one batch: one commit for
// all, and a rollback that takes every file back to its size before the first.
TEST(JournalFiles, ALinkIsNeitherMeasuredNorCutNorAppendedThrough) {
  Folder dir("vk4820-files-link-test");
  std::string outside = dir.file("outside.txt");
  write(outside, "kept\r\nhalf");
  std::string link = dir.file("20240115.txt");
  std::error_code error;
  fs::create_symlink(outside, link, error);
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  uint64_t size = 0;
  EXPECT_FALSE(fileSize(link, size));
  EXPECT_FALSE(truncateFile(link, 6));
  for (bool fresh : {false, true}) {
    DurableAppendFile out;
    EXPECT_FALSE(out.open(link, false, fresh)) << fresh;
    EXPECT_FALSE(out.append("more\n", 5)) << fresh;
  }
  EXPECT_EQ(contents(outside), "kept\r\nhalf");
  ASSERT_TRUE(fileSize(outside, size));
  EXPECT_EQ(size, 10u);
}

TEST(AppendBatch, AGroupTakesOverTheAppendsOfItsMembers) {
  Folder dir("vk4820-absorb-test");
  std::string old = dir.file("20240115.txt");
  std::string made = dir.file("20240116.txt");
  write(old, "ab\r\n");
  FileAppendBatch group;
  {
    FileAppendBatch first;
    ASSERT_EQ(first.append(old, "cd\r\n", 4), AppendResult::appended);
    group.absorb(first);
    FileAppendBatch second;
    ASSERT_EQ(second.append(old, "ef\r\n", 4), AppendResult::appended);
    ASSERT_EQ(second.append(made, "gh\r\n", 4), AppendResult::created);
    group.absorb(second);
  }  // the members' batches end without taking anything back
  EXPECT_EQ(contents(old), "ab\r\ncd\r\nef\r\n");
  EXPECT_TRUE(group.createdFile(made));
  group.rollback();
  EXPECT_EQ(contents(old), "ab\r\n");
  EXPECT_FALSE(pathExists(made));
}

// The members of a group append through the group's open files: a member
// taken back leaves the others' lines, and a file taken back whole is made
// anew, never written through a handle to a removed file.
TEST(AppendBatch, MembersAppendThroughTheGroupsOpenFiles) {
  Folder dir("vk4820-kept-test");
  std::string old = dir.file("20240115.txt");
  std::string made = dir.file("20240116.txt");
  write(old, "ab\r\n");
  FileAppendBatch group;
  group.keepFilesOpen();
  {
    FileAppendBatch first;
    first.shareOpenFiles(group);
    ASSERT_EQ(first.append(made, "m1\r\n", 4), AppendResult::created);
    ASSERT_EQ(first.append(old, "o1\r\n", 4), AppendResult::appended);
    group.absorb(first);
    FileAppendBatch second;
    second.shareOpenFiles(group);
    ASSERT_EQ(second.append(made, "m2\r\n", 4), AppendResult::appended);
    second.rollback();  // this member's lines go, the first's stay
    FileAppendBatch third;
    third.shareOpenFiles(group);
    ASSERT_EQ(third.append(made, "m3\r\n", 4), AppendResult::appended);
    group.absorb(third);
  }
  ASSERT_TRUE(group.commit());
  EXPECT_EQ(contents(made), "m1\r\nm3\r\n");
  EXPECT_EQ(contents(old), "ab\r\no1\r\n");

  std::string fresh = dir.file("20240117.txt");
  ASSERT_EQ(group.append(fresh, "f1\r\n", 4), AppendResult::created);
  group.rollback();
  EXPECT_FALSE(pathExists(fresh));
  ASSERT_EQ(group.append(fresh, "f2\r\n", 4), AppendResult::created);
  ASSERT_TRUE(group.commit());
  EXPECT_EQ(contents(fresh), "f2\r\n");
#ifndef _WIN32
  // Opened once: a later append goes where the first did, even when the
  // name has been moved meanwhile.
  std::string moved = dir.file("moved.txt");
  ASSERT_EQ(std::rename(old.c_str(), moved.c_str()), 0);
  ASSERT_EQ(group.append(old, "o2\r\n", 4), AppendResult::appended);
  ASSERT_TRUE(group.commit());
  EXPECT_EQ(contents(moved), "ab\r\no1\r\no2\r\n");
  EXPECT_FALSE(pathExists(old));
#endif
}

TEST(JournalFiles, OneLockHolderPerDirectory) {
  Folder dir("vk4820-lock-test");
  LockHolder seen;
  EXPECT_FALSE(DirectoryLock::holderOf(dir.path(), seen));  // nobody holds it yet
  {
    DirectoryLock first;
    ASSERT_EQ(first.acquire(dir.path(), 0), DirectoryLock::locked);
    LockHolder me;
    me.program = "vk4821";
    me.process = ownProcessId();
    me.since = 1766000000;
    first.nameHolder(me);
    DirectoryLock second;
    EXPECT_EQ(second.acquire(dir.path(), 200), DirectoryLock::busy);
    // Whoever finds the lock held can tell who holds it.
    ASSERT_TRUE(DirectoryLock::holderOf(dir.path(), seen));
    EXPECT_EQ(seen.process, ownProcessId());
#ifdef _WIN32
    EXPECT_EQ(seen.program, "vk4821");  // as the holder said
    EXPECT_EQ(seen.since, 1766000000);
#else
    EXPECT_EQ(seen.program, "vk4820_tests");  // as the system sees it
    EXPECT_GT(seen.since, 1700000000);
    EXPECT_LE(seen.since, static_cast<int64_t>(std::time(nullptr)));
#endif
  }
  EXPECT_FALSE(DirectoryLock::holderOf(dir.path(), seen));
  DirectoryLock again;  // the first holder is gone, and its lock with it
  EXPECT_EQ(again.acquire(dir.path(), 0), DirectoryLock::locked);
  DirectoryLock elsewhere;
  EXPECT_EQ(elsewhere.acquire(dir.file("missing"), 0), DirectoryLock::unavailable);
#ifndef _WIN32
  // Linux leaves nothing in the folder: the lock is on the directory itself.
  EXPECT_FALSE(pathExists(dir.file(".vk4820.lock")));
#endif
}

TEST(ExecutableFiles, ReplacedThroughANewPrivateFile) {
  Folder folder("vk_replace_executable");
  std::string program = folder.file("vk4820.exe");
  write(program, "old program");
  std::string victim = folder.file("victim");
  write(victim, "keep me");
#if !defined(_WIN32)
  // A link waiting at the new file's name is never written through.
  fs::create_symlink(victim, replacementPath(program));
#endif
  int error = 0;
  ASSERT_EQ(replaceExecutable(program, "new program", error), ExecutableReplace::done) << error;
  EXPECT_EQ(contents(program), "new program");
  EXPECT_EQ(contents(victim), "keep me");
  EXPECT_FALSE(pathExists(replacementPath(program)));
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(program).permissions(), fs::perms::owner_all);
#endif
  // What was moved aside goes with the next start's clean-up.
  removeSetAside(program);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"victim", "vk4820.exe"}));

  // No file to replace: nothing is made in its place, nothing is left behind.
  std::string missing = folder.file("vk4821.exe");
  EXPECT_NE(replaceExecutable(missing, "new program", error), ExecutableReplace::done);
  EXPECT_FALSE(pathExists(missing));
  EXPECT_FALSE(pathExists(replacementPath(missing)));
}

#ifndef _WIN32
namespace {

// Opens the pipe for writing if a reader still waits on it after a while:
// an open that would wait for ever then ends, and the time it took tells.
class PipeUnblocker {
 public:
  explicit PipeUnblocker(std::string path)
      : path_(std::move(path)), thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (done_changed_.wait_for(lock, std::chrono::seconds(2), [this] { return done_; })) {
            return;
          }
          int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) close(fd);
        }) {}
  ~PipeUnblocker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_one();
    thread_.join();
  }
  PipeUnblocker(const PipeUnblocker&) = delete;
  PipeUnblocker& operator=(const PipeUnblocker&) = delete;

 private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace
#endif

// Call-data files are read only when the opened handle shows a regular file:
// a pipe or a device put in a file's place is refused at once, never waited on.
TEST(ReadOpen, OnlyARegularFileIsReadAndNothingIsWaitedOn) {
  Folder dir("vk4820-readopen-test");
  write(dir.file("calls.dat"), "packed");
  struct Case {
    const char* what;
    std::string path;
    bool linkTaken;
    ReadOpen outcome;
  } cases[] = {
      {"a file", dir.file("calls.dat"), false, ReadOpen::opened},
      {"a missing file", dir.file("missing.dat"), false, ReadOpen::failed},
#ifndef _WIN32
      {"a directory", dir.path(), false, ReadOpen::notRegular},
      {"a pipe", dir.file("pipe.dat"), false, ReadOpen::notRegular},
      {"a link to a pipe, links taken", dir.file("to-pipe.dat"), true, ReadOpen::notRegular},
      {"a link to a file", dir.file("link.dat"), false, ReadOpen::notRegular},
      {"a link to a file, links taken", dir.file("link.dat"), true, ReadOpen::opened},
      {"a device", "/dev/zero", true, ReadOpen::notRegular},
#endif
  };
#ifndef _WIN32
  ASSERT_EQ(mkfifo(dir.file("pipe.dat").c_str(), 0600), 0);
  fs::create_symlink(dir.file("pipe.dat"), dir.file("to-pipe.dat"));
  fs::create_symlink(dir.file("calls.dat"), dir.file("link.dat"));
#endif
  for (const Case& c : cases) {
    std::chrono::steady_clock::time_point start;
    ReadOpen outcome = ReadOpen::opened;
    FilePtr file;
    {
#ifndef _WIN32
      PipeUnblocker unblocker(dir.file("pipe.dat"));
#endif
      start = std::chrono::steady_clock::now();
      file = openRegularStream(c.path, c.linkTaken, outcome);
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 1000) << c.what << ": the open waited";
    EXPECT_EQ(outcome, c.outcome) << c.what;
    EXPECT_EQ(file != nullptr, c.outcome == ReadOpen::opened) << c.what;
    if (file) {
      char text[16] = {};
      EXPECT_EQ(std::fread(text, 1, sizeof text, file.get()), 6u) << c.what;
      EXPECT_STREQ(text, "packed") << c.what;
    }
    // The whole-file reader opens the same way and refuses the same things.
    std::string whole = "stale";
    int error = 0;
    bool read = false;
    {
#ifndef _WIN32
      PipeUnblocker unblocker(dir.file("pipe.dat"));
#endif
      start = std::chrono::steady_clock::now();
      read = readWholeFile(c.path, whole, error, c.linkTaken);
    }
    took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 1000) << c.what << ": the whole read waited";
    EXPECT_EQ(read, c.outcome == ReadOpen::opened) << c.what;
    EXPECT_EQ(whole, read ? "packed" : "") << c.what;
    EXPECT_EQ(error != 0, !read) << c.what;
  }
}

TEST(Directories, ADirectoryIsMadeOnceAndNothingElseCountsAsOne) {
  Folder dir("vk4820-makedir-test");
  EXPECT_TRUE(makeDirectory(dir.file("outbox")));
  EXPECT_TRUE(fs::is_directory(dir.file("outbox")));
  EXPECT_TRUE(makeDirectory(dir.file("outbox")));
  write(dir.file("file"), "x");
  EXPECT_FALSE(makeDirectory(dir.file("file")));
  EXPECT_FALSE(makeDirectory(dir.file("missing/outbox")));
}

TEST(Directories, AnEmptyDirectoryIsRemovedAndAFullOneStays) {
  Folder dir("vk4820-rmdir-test");
  ASSERT_TRUE(makeDirectory(dir.file("old")));
  write(dir.file("old/package.tsk"), "x");
  EXPECT_FALSE(removeDirectory(dir.file("old")));
  EXPECT_EQ(contents(dir.file("old/package.tsk")), "x");
  ASSERT_TRUE(deleteFile(dir.file("old/package.tsk")));
  EXPECT_TRUE(removeDirectory(dir.file("old")));
  EXPECT_FALSE(fs::exists(dir.file("old")));
  EXPECT_TRUE(removeDirectory(dir.file("old")));  // gone already: nothing to do
  write(dir.file("file"), "x");
  EXPECT_FALSE(removeDirectory(dir.file("file")));
  EXPECT_EQ(contents(dir.file("file")), "x");
}

TEST(Directories, OneDirectoryIsKnownUnderEverySpelling) {
  Folder dir("vk4820-samedir-test");
  ASSERT_TRUE(makeDirectory(dir.file("one")));
  ASSERT_TRUE(makeDirectory(dir.file("two")));
  const std::string dot = std::string(1, kPathSeparator) + ".";
  EXPECT_TRUE(sameDirectory(dir.file("one"), dir.file("one")));
  EXPECT_TRUE(sameDirectory(dir.file("one"), dir.file("one") + dot));
  EXPECT_TRUE(sameDirectory(dir.file("one"), dir.path() + dot + kPathSeparator + "one"));
  EXPECT_FALSE(sameDirectory(dir.file("one"), dir.file("two")));
  EXPECT_FALSE(sameDirectory(dir.file("one"), dir.file("missing")));
  EXPECT_FALSE(sameDirectory(dir.file("missing"), dir.file("missing")));
  write(dir.file("file"), "x");
  EXPECT_FALSE(sameDirectory(dir.file("file"), dir.file("file")));
}

// The ends of a file as the unpacking checks them: short files read as far
// as they go, zeros for what they lack; the descriptor stays at the start.
TEST(ReadOpen, FileEndsOfShortAndLongFiles) {
  Folder folder("vk4820-file-ends");
  const std::string bytes = "ABCDEFGHIJ";
  struct Case {
    size_t size;
    const char* head;  // four bytes
    const char* tail;  // eight bytes
  } cases[] = {
      {0, "\0\0\0\0", "\0\0\0\0\0\0\0\0"},   {3, "ABC\0", "\0\0\0\0\0ABC"},
      {6, "ABCD", "\0\0ABCDEF"},             {8, "ABCD", "ABCDEFGH"},
      {10, "ABCD", "CDEFGHIJ"},
  };
  for (const Case& c : cases) {
    std::string path = folder.file("f.dat");
    write(path, bytes.substr(0, c.size));
    ReadOpen opened;
    int fd = openRegularFile(path, false, opened);
    ASSERT_GE(fd, 0);
    uint64_t size = 99;
    uint8_t head[4];
    uint8_t tail[8];
    EXPECT_TRUE(readFileEnds(fd, size, head, tail)) << c.size;
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), std::string(c.head, 4)) << c.size;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(tail), 8), std::string(c.tail, 8)) << c.size;
    char first = 0;
#ifdef _WIN32
    long got = _read(fd, &first, 1);
#else
    long got = static_cast<long>(::read(fd, &first, 1));
#endif
    closeDescriptor(fd);
    EXPECT_EQ(got, c.size > 0 ? 1 : 0) << c.size;
    if (c.size > 0) {
      EXPECT_EQ(first, 'A') << "read on from the start";
    }
  }
}
