// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "refreshlock_p.h"
#include "sessionlogging_p.h"

#include <QtCore/qcryptographichash.h>
#include <QtCore/qdir.h>
#include <QtCore/qstandardpaths.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace Hv {

// Lets one instance at a time through, by a lock file. acquire tries at once, then the timer tries
// again every 20 ms until the lock is taken or the wait is given up; either way the callback runs.
// The lock stays held after the callback, until release.
RefreshLock::RefreshLock()
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(20ms);
    QObject::connect(&m_retry, &QTimer::timeout, &m_retry, [this] { tryLock(); });
}

RefreshLock::~RefreshLock() = default;

void RefreshLock::acquire(const QString &key, std::function<void()> acquired)
{
    release();
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
            + "/halvane-authentication"_L1;
    QDir().mkpath(directory);
    // 32 hex digits of the hash make a short file name, whatever characters the key has.
    const QByteArray name
            = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    m_file = std::make_unique<QLockFile>(directory + "/refresh-"_L1 + QLatin1StringView(name)
                                         + ".lock"_L1);
    // A refresh may take as long as its transfer timeout: the lock is stale
    // only when its process has ended.
    m_file->setStaleLockTime(0ms);
    m_acquired = std::move(acquired);
    m_deadline.setRemainingTime(maxWait);
    tryLock();
}

void RefreshLock::release()
{
    // Stopped before the file goes, since tryLock uses m_file unchecked.
    m_retry.stop();
    m_acquired = nullptr;
    if (m_file)
        m_file->unlock();
    m_file.reset();
}

void RefreshLock::tryLock()
{
    if (!m_file->tryLock(0ms)) {
        // Only a lock held elsewhere is worth waiting for; other errors go on at once.
        if (m_file->error() == QLockFile::LockFailedError && !m_deadline.hasExpired()) {
            m_retry.start();
            return;
        }
        qCWarning(HV_SESSION,
                  "The refresh goes on without the lock that other instances of "
                  "this application take");
    }
    // Emptied before the call, so the callback may itself call release or acquire.
    std::exchange(m_acquired, nullptr)();
}

} // namespace Hv
