// Stand-ins for a disk that fills up while a log file is open. Header-only and Qt-free, for every
// suite that writes files.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)

namespace pelcor::testing {

// Windows has no per-process limit on file sizes, and a small volume that fills up needs an
// administrator to make: the tests that need either are skipped there, with this reason.
class FileSizeLimit {
 public:
  static constexpr bool kAvailable = false;
  static constexpr const char* kUnavailableReason =
      "Windows has no per-process file-size limit (RLIMIT_FSIZE); the Linux build runs this test";
  explicit FileSizeLimit(unsigned long long /*bytes*/) {}
  bool active() const { return false; }
};

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t /*bytes*/) {}
  bool active() const { return false; }
  std::string why() const {
    return "a small volume that fills up needs an administrator on Windows; the Linux build runs this test";
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace pelcor::testing

#else

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pelcor::testing {

// Limits the size of files this process may write (the soft RLIMIT_FSIZE), so that a write past
// it fails with EFBIG as a write to a full disk fails. SIGXFSZ is ignored meanwhile, as the program
// ignores it. Restores both when it goes.
class FileSizeLimit {
 public:
  static constexpr bool kAvailable = true;
  static constexpr const char* kUnavailableReason = "";
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    active_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = nullptr;
  bool active_ = false;
};

// A real small file system that fills up: a tmpfs of `bytes` mounted on a fresh folder. Mounting
// needs root (or CAP_SYS_ADMIN); elsewhere active() is false and why() says so.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    char folder[] = "/tmp/pelcor_small_disk_XXXXXX";
    if (mkdtemp(folder) == nullptr) {
      why_ = "no scratch folder";
      return;
    }
    path_ = folder;
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", folder, "tmpfs", 0, options.c_str()) != 0) {
      why_ = "mounting a small tmpfs needs root (CAP_SYS_ADMIN); this test runs only where it may";
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) rmdir(path_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool active() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace pelcor::testing

#endif  // _WIN32
