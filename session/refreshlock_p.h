// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_REFRESHLOCK_P_H
#define HV_REFRESHLOCK_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qlockfile.h>
#include <QtCore/qstring.h>
#include <QtCore/qtimer.h>

#include <functional>
#include <memory>

namespace Hv {

// One sign-in's refresh, taken in turn by every instance of an application
// that shares the stored entry: a refresh token is spent once, and whoever
// comes second finds the new one in the store (RFC 9700, section 4.14.2,
// revokes a sign-in whose spent refresh token comes back).
//
// A lock file in the user's cache directory, or in its runtime directory
// where the cache cannot hold one, named by a hash of the entry's key. One
// whose process has ended is taken over. A live holder is never gone
// around, however long it takes, even stopped: it may have spent the
// refresh token already. Waiting never blocks the event loop.
class RefreshLock
{
public:
    RefreshLock();
    ~RefreshLock();

    // Calls acquired once the lock is held, or at once where no directory
    // can hold a lock. Calls waiting once, when another instance has held
    // it for noticeAfter; the wait goes on until acquired or release().
    void acquire(const QString &key, std::function<void()> acquired, std::function<void()> waiting);
    void release();
    bool isWaiting() const { return bool(m_acquired); }
    // The lock file, while it is held or waited for.
    QString fileName() const { return m_file ? m_file->fileName() : QString(); }

    static constexpr std::chrono::milliseconds noticeAfter{ 5000 };

private:
    void tryLock();

    std::unique_ptr<QLockFile> m_file;
    std::function<void()> m_acquired;
    std::function<void()> m_waiting;
    QTimer m_retry;
    QDeadlineTimer m_notice;
};

} // namespace Hv

#endif // HV_REFRESHLOCK_P_H
