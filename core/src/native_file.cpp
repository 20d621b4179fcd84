/*
 * Maps each file call of the header onto the platform: on Windows, the C runtime's underscore
 * calls with UTF-8 paths turned into wide-character names; elsewhere, the POSIX calls directly. A
 * descriptor comes from CreateExclusive or OpenForReading. It then passes through the read, write,
 * size, sync and close calls, and a failure surfaces as -1 with errno set.
 */
#include "native_file.h"

#include <cerrno>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pelcor::native {

#ifdef _WIN32
namespace {

// Reads and writes go in pieces below 1 GiB: the C runtime takes an unsigned count.
constexpr unsigned kMaxPiece = 0x40000000u;

// Sizes the output with a first call that only counts, then converts into a string of that length.
// Invalid UTF-8 (MB_ERR_INVALID_CHARS) gives an empty result, and so does an empty input.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int in_len = static_cast<int>(utf8.size());
  const int len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_len, nullptr, 0);
  if (len <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(len), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_len, wide.data(), len);
  return wide;
}

// A path that does not convert fails as ENOENT instead of being passed on as an empty name.
int OpenWide(const std::string& path, int flags, int mode) {
  const std::wstring wide = Wide(path);
  if (wide.empty()) {
    errno = ENOENT;
    return -1;
  }
  return _wopen(wide.c_str(), flags, mode);
}

// Example: a 3 GiB request becomes one 1 GiB piece; callers loop on the returned count to move the
// rest.
unsigned Piece(std::size_t size) {
  return size > kMaxPiece ? kMaxPiece : static_cast<unsigned>(size);
}

}  // namespace

int CreateExclusive(const std::string& path) {
  // _O_BINARY keeps bytes as written, with no newline translation. _O_NOINHERIT keeps child
  // processes from inheriting the descriptor, as O_CLOEXEC does on POSIX.
  return OpenWide(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int OpenForReading(const std::string& path) {
  return OpenWide(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT, 0);
}
long long WriteSome(int fd, const char* data, std::size_t size) {
  return _write(fd, data, Piece(size));
}
long long ReadSome(int fd, char* data, std::size_t size) {
  return _read(fd, data, Piece(size));
}
bool IsRegularFile(int fd) {
  struct _stat64 status {};
  return _fstat64(fd, &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
}
// _chsize_s takes a signed 64-bit size and returns 0 on success; any other result becomes the
// header's -1.
int CutTo(int fd, uint64_t size) {
  return _chsize_s(fd, static_cast<long long>(size)) == 0 ? 0 : -1;
}
int CloseFd(int fd) {
  return _close(fd);
}
void RemovePath(const std::string& path) {
  (void)_wunlink(Wide(path).c_str());
}
int SyncFd(int fd) {
  return _commit(fd);
}
// MOVEFILE_WRITE_THROUGH makes the call return only once the move has reached the disk. The
// Windows error is narrowed onto errno: access denied becomes EACCES, anything else EIO.
int ReplacePath(const std::string& from, const std::string& to) {
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return -1;
}
bool PathExists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}
#else
int CreateExclusive(const std::string& path) {
  // The 0666 mode is further narrowed by the process umask.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
int OpenForReading(const std::string& path) {
  // Non-blocking only for the open itself: a FIFO would wait in it for a writer. Regular files
  // read the same either way.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}
long long WriteSome(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}
long long ReadSome(int fd, char* data, std::size_t size) {
  return ::read(fd, data, size);
}
bool IsRegularFile(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}
int CutTo(int fd, uint64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size));
}
int CloseFd(int fd) {
  return ::close(fd);
}
int SyncFd(int fd) {
  return ::fsync(fd);
}
int ReplacePath(const std::string& from, const std::string& to) {
  // rename replaces an existing `to` in one step when both names lie on the same file system.
  return ::rename(from.c_str(), to.c_str());
}
bool PathExists(const std::string& path) {
  struct stat status {};
  // lstat does not follow a final symbolic link, so a dangling link still counts as taken.
  return ::lstat(path.c_str(), &status) == 0;
}
void RemovePath(const std::string& path) {
  (void)::unlink(path.c_str());
}
#endif

}  // namespace pelcor::native
