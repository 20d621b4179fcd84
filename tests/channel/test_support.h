// Small helpers shared by the channel suites.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <csignal>
#include <cstdio>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace pelcor::testing {

// The bytes of a file; fails the test when it cannot be read.
inline std::string ReadBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "cannot read " << path.toStdString();
    return {};
  }
  const QByteArray bytes = file.readAll();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Bytes as hex, so that a failed comparison shows what differs.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  char digits[4];
  for (const char ch : bytes) {
    std::snprintf(digits, sizeof digits, "%02x ", static_cast<unsigned char>(ch));
    out += digits;
  }
  return out;
}

// Limits the size of files this process may write (the soft RLIMIT_FSIZE), so that a write past
// it fails with EFBIG as a write to a full disk fails: a stand-in for a disk that fills up while a
// file is open. Restores the limit when it goes.
class FileSizeLimit {
 public:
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

// A folder the process cannot create files in: a read-only folder for an ordinary user; for root,
// who may write anywhere, sysfs, which refuses new files to everyone.
inline QString UnwritableFolder(const QString& scratch) {
  if (geteuid() == 0) return QStringLiteral("/sys");
  const QString folder = scratch + QStringLiteral("/readonly");
  QDir().mkpath(folder);
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  return folder;
}

}  // namespace pelcor::testing
