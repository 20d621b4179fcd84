// Small helpers shared by the channel suites.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "full_disk.h"
#include "hex.h"
#include "log_text.h"

namespace pelcor::testing {

// The bytes of a file; fails the test when there is none.
inline std::string ReadBytes(const QString& path) {
  if (!QFile::exists(path)) {
    ADD_FAILURE() << "cannot read " << path.toStdString();
    return {};
  }
  return ReadFileBytes(QFile::encodeName(path).toStdString());
}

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
