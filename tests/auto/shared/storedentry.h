// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The Session's entries in the Secret Service, as secret-tool reads and
// clears them: what the tests hold the store to.

#ifndef HVTEST_STOREDENTRY_H
#define HVTEST_STOREDENTRY_H

#include <QtCore/qprocess.h>
#include <QtCore/qstring.h>

namespace HvTest {

inline QString storeService()
{
    return QStringLiteral("Halvane.Authentication.Session");
}

// The stored entry under key; empty where there is none.
inline QByteArray storedEntry(const QString &key)
{
    QProcess secretTool;
    secretTool.start(QStringLiteral("secret-tool"),
                     { QStringLiteral("lookup"), QStringLiteral("server"), storeService(),
                       QStringLiteral("user"), key });
    secretTool.waitForFinished(10000);
    return secretTool.readAllStandardOutput();
}

inline void clearStoredEntry(const QString &key)
{
    QProcess::execute(QStringLiteral("secret-tool"),
                      { QStringLiteral("clear"), QStringLiteral("server"), storeService(),
                        QStringLiteral("user"), key });
}

} // namespace HvTest

#endif // HVTEST_STOREDENTRY_H
