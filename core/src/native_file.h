// The few file calls the log files need, over the C runtime's descriptors: POSIX calls, or on
// Windows their underscore forms with the wide-character names (paths here are UTF-8, whatever the
// ANSI code page). Failures return -1 with errno set; the C runtime on Windows maps its errors onto
// the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelcor::native {

// A new file, never an existing one (EEXIST), opened for writing.
int CreateExclusive(const std::string& path);
// An existing file opened for reading. Returns at once also for a FIFO that no program writes to
// (which IsRegularFile then tells apart).
int OpenForReading(const std::string& path);
// Bytes written or read (up to `size`), or -1.
long long WriteSome(int fd, const char* data, std::size_t size);
long long ReadSome(int fd, char* data, std::size_t size);
// Whether `fd` is a regular file (not a FIFO, device or directory), which can be read again.
bool IsRegularFile(int fd);
// Cuts the file to `size` bytes. 0 or -1.
int CutTo(int fd, uint64_t size);
int CloseFd(int fd);
// Best effort: callers report the failure that led them here, not this one.
void RemovePath(const std::string& path);
// Puts what was written to `fd` on the disk. 0 or -1.
int SyncFd(int fd);
// Renames `from` to `to`, replacing `to` if it exists, in one step. 0 or -1.
int ReplacePath(const std::string& from, const std::string& to);
// Whether anything (a file, a folder, a dangling link) has this name.
bool PathExists(const std::string& path);

}  // namespace pelcor::native
