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

namespace {

// A holder that has taken longer than a refresh does is polled less often.
constexpr auto retryInterval = 20ms;
constexpr auto slowRetryInterval = 500ms;

} // namespace

RefreshLock::RefreshLock()
{
    m_retry.setSingleShot(true);
    QObject::connect(&m_retry, &QTimer::timeout, &m_retry, [this] { tryLock(); });
}

RefreshLock::~RefreshLock() = default;

void RefreshLock::acquire(const QString &key, std::function<void()> acquired,
                          std::function<void()> waiting)
{
    release();
    m_acquired = std::move(acquired);
    m_waiting = std::move(waiting);
    m_notice.setRemainingTime(noticeAfter);
    const QString name = "/halvane-authentication/refresh-"_L1
            + QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256)
                                          .toHex()
                                          .left(32))
            + ".lock"_L1;
    // Every instance looks in the same order, so that they all meet in the
    // first directory that can hold the lock.
    for (const auto location :
         { QStandardPaths::GenericCacheLocation, QStandardPaths::RuntimeLocation }) {
        const QString base = QStandardPaths::writableLocation(location);
        if (base.isEmpty() || !QDir().mkpath(base + "/halvane-authentication"_L1))
            continue;
        auto file = std::make_unique<QLockFile>(base + name);
        // A refresh may take as long as its transfer timeout: the lock is
        // stale only when its process has ended.
        file->setStaleLockTime(0ms);
        if (file->tryLock(0ms) || file->error() == QLockFile::LockFailedError) {
            m_file = std::move(file);
            break;
        }
    }
    if (!m_file) {
        qCWarning(HV_SESSION,
                  "No directory can hold the lock that other instances of this application "
                  "take to refresh: this instance refreshes without it");
        std::exchange(m_acquired, nullptr)();
        return;
    }
    tryLock();
}

void RefreshLock::release()
{
    m_retry.stop();
    m_acquired = nullptr;
    m_waiting = nullptr;
    if (m_file)
        m_file->unlock();
    m_file.reset();
}

void RefreshLock::tryLock()
{
    if (m_file->isLocked() || m_file->tryLock(0ms)) {
        m_waiting = nullptr;
        std::exchange(m_acquired, nullptr)();
        return;
    }
    if (m_waiting && m_notice.hasExpired()) {
        qCInfo(HV_SESSION,
               "Another instance of this application has held the refresh lock for %lld s: "
               "waiting for it",
               qlonglong(std::chrono::duration_cast<std::chrono::seconds>(noticeAfter).count()));
        std::exchange(m_waiting, nullptr)();
    }
    m_retry.start(m_notice.hasExpired() ? slowRetryInterval : retryInterval);
}

} // namespace Hv
