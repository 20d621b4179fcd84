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
