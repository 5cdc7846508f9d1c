// Plain local files and directories: search, kinds, opening and reading,
// deleting, naming and renaming durably, sizes and cut-backs. Durable appends
// are in durable_append.h, the lock of a data folder in directory_lock.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/helpers.h"

// The separator the program puts between a directory and a file name.
extern const char kPathSeparator;

struct FoundFile {
  std::string name;  // without the directory
  uint64_t size;  // bytes
};

// Files of directory whose names match pattern ('*' and '?', letter case
// ignored, as the Windows search does), in the order the system gives them;
// directories are passed over, a link is taken. A pipe or a device may be
// listed (size then means nothing): open it only with openRegularFile.
// False when the directory cannot be searched.
bool findFiles(const std::string& directory, const char* pattern, std::vector<FoundFile>& found);

// True when the name exists, as a file or as a directory.
bool pathExists(const std::string& path);

enum class PathKind { missing, regularFile, other };
// What stands at path, a link not followed: a symbolic link (on Windows a
// symbolic link or junction reparse point), a directory, a pipe or a device
// is other.
PathKind localPathKind(const std::string& path);

enum class ReadOpen { opened, failed, notRegular };
// Opens an existing file to read it, never waiting on it: what the opened
// handle shows to be a pipe, a device or a directory is refused (notRegular),
// so a name swapped after an earlier look cannot hold the run. Unless
// linkTaken, a symbolic link at path is refused too. A descriptor of the C
// run-time (for zlib's gzdopen), or -1 with outcome telling why.
int openRegularFile(const std::string& path, bool linkTaken, ReadOpen& outcome);
// The same, as a binary stdio stream; empty when not opened.
FilePtr openRegularStream(const std::string& path, bool linkTaken, ReadOpen& outcome);
// Closes a descriptor openRegularFile gave that nothing took over.
void closeDescriptor(int fd);
// The size of the file behind a descriptor openRegularFile gave (of any
// size, also beyond 4 GiB), its first four bytes (zeros where it has fewer)
// and its last eight (at the end of tail, zeros in front where it has
// fewer); the descriptor is left at the start of the file. False when it
// cannot be measured or read.
bool readFileEnds(int fd, uint64_t& size, uint8_t head[4], uint8_t tail[8]);

// fopen for a path in the program's text (UTF-8): Windows opens it by its
// wide name, so that any letter reaches the file system as typed.
FilePtr openFile(const std::string& path, const char* mode);
// Creates a file that is not there yet (a link at the name counts as there)
// and opens it for writing: a descriptor of the C run-time (for zlib's
// gzdopen), or -1 with errno set (EEXIST when the name is taken).
int createNewFile(const std::string& path);

// Deletes a file.
bool deleteFile(const std::string& path);

// Creates a directory and makes its entry durable; true also when a
// directory stands there already, false when anything else does (a link too).
bool makeDirectory(const std::string& path);

// Removes an empty directory and makes that durable; true also when nothing
// stands there. False, touching nothing, while the directory holds anything.
bool removeDirectory(const std::string& path);

// Whether both paths lead to one existing directory, however each is spelt.
bool sameDirectory(const std::string& a, const std::string& b);

// The full path of the running program's own executable file.
std::string ownExecutablePath();

// The one reader of a whole local file: opened as openRegularFile opens it, so
// that a pipe, a device or a directory is refused and never waited on (and a
// symbolic link too unless linkTaken). False when it cannot be opened or read
// to its end; error: the system's error number then.
bool readWholeFile(const std::string& path, std::string& content, int& error,
                   bool linkTaken = true);
// The same, when the reason of a failure is not wanted.
inline bool readWholeFile(const std::string& path, std::string& content) {
  int error = 0;
  return readWholeFile(path, content, error);
}

// What replaceExecutable met.
enum class ExecutableReplace {
  done,
  folderNotWritable,  // no new file may be made in the executable's folder
  notWritten,         // the new file could not be made or written whole
  notReplaced,        // the new file could not take the executable's name; the old one keeps it
  nameLost,           // Windows: moved aside, and neither file could be put back under the name
};

// Puts content in place of an executable file, the running program's own included. content
// goes to a new file beside it (replacementPath; made new, never opened through an existing
// name or link; POSIX: mode 0700, the old file's owner and group kept where the account may),
// onto stable storage, then under the executable's name. POSIX renames it over the executable
// and makes the rename durable. Windows cannot replace a running program's file, only rename
// it: the executable is moved aside (setAsidePath) and the new file renamed into its place; the
// old file is moved back when that fails. error: the system's error number of a failure.
ExecutableReplace replaceExecutable(const std::string& executable, const std::string& content,
                                    int& error);
// The new file's name while replaceExecutable writes it.
std::string replacementPath(const std::string& executable);
// Where replaceExecutable moves the executable aside (Windows); empty on POSIX, which never does.
std::string setAsidePath(const std::string& executable);
// Removes what a replacement left beside the executable: the file it moved aside, once no
// program runs from it any more. Silent and best effort.
void removeSetAside(const std::string& executable);

// The system's one-line text for an error number of the file operations.
std::string systemErrorText(int error);
// Whether the error tells of a file another program holds open and keeps
// from us for now (Windows' sharing and lock violations): it passes.
bool isFileHeldError(int error);
// The error number of this thread's last failed file operation (errno, or
// Windows' last error); read at once after the failure, before any other call.
int lastSystemError();

// The process's current directory; empty when it cannot be told.
std::string currentDirectory();

// For the journal of a data directory: sizes, cut-backs, durable names.

// The size of a plain file; false when it does not exist, cannot be
// examined, or is a link or anything but a plain file (never followed).
bool fileSize(const std::string& path, uint64_t& size);
// Cuts a plain file back to size bytes and puts it on stable storage; false,
// touching nothing, for a link or anything but a plain file.
bool truncateFile(const std::string& path, uint64_t size);
// Puts a directory's entries (names created, renamed or removed) on stable
// storage; an empty name is the current directory. Windows keeps them with
// the file itself: nothing to do there.
bool syncDirectory(const std::string& directory);
// Renames from over to, both in one directory, and makes the new name durable.
bool replaceFile(const std::string& from, const std::string& to);
// Gives a file a new name in its directory, never replacing what stands
// there (false then), and makes the new name durable.
bool renameWithoutReplacing(const std::string& from, const std::string& to);
// Renames from to to, never over a file that stands under to already: then
// false with taken set. For whatever could be another file's name (a case
// twin, a name that means the same file to Windows). The new name is not
// synced: the road reads a transfer's copy whole before it relies on one a
// stopped run left, and renameWithoutReplacing syncs where the name itself
// must last.
bool moveFileNoReplace(const std::string& from, const std::string& to, bool& taken);

// What ends the name of an executable file here: ".exe" on Windows, nothing on POSIX.
extern const char* const kExecutableSuffix;
// Whether file names ignore letter case here.
extern const bool kCaseInsensitiveNames;

// Test only: the file calls a unit test can make fail, as a disk that fails
// would, to see what the road does then.
enum class FileCall { remove, truncate, read, journalWrite, count };
#if VK_TEST_HOOKS
// Makes the nth call of that kind from now on fail (0: none fails); counts restart.
void armFileFault(FileCall call, int nth);
// How many calls of that kind were made since the last armFileFault of it.
int fileCallsMade(FileCall call);
// Whether this call is the one to fail (counts it).
bool fileFaultNow(FileCall call);
#else
inline void armFileFault(FileCall, int) {}
inline int fileCallsMade(FileCall) { return 0; }
inline bool fileFaultNow(FileCall) { return false; }
#endif
