// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "storedmark_p.h"

#include <QtCore/qcryptographichash.h>
#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qstandardpaths.h>

#include <tuple>

using namespace Qt::StringLiterals;

namespace Hv {

namespace {

QString markFile(const QString &key)
{
    const QByteArray name
            = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
            + "/halvane-authentication/stored-"_L1 + QLatin1StringView(name);
}

} // namespace

bool StoredMark::isSet(const QString &key)
{
    return QFile::exists(markFile(key));
}

void StoredMark::set(const QString &key, bool stored)
{
    const QString file = markFile(key);
    if (!stored) {
        QFile::remove(file);
        return;
    }
    QDir().mkpath(QFileInfo(file).path());
    // A mark that cannot be written costs the next start a round trip.
    QFile mark(file);
    std::ignore = mark.open(QIODevice::WriteOnly);
}

} // namespace Hv
