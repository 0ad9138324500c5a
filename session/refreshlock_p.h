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
// A lock file in the user's cache directory, named by a hash of the entry's
// key; one whose process has ended is taken over. Waiting for it never
// blocks the event loop, and ends after maxWait, when the refresh goes on
// without it rather than not at all.
class RefreshLock
{
public:
    RefreshLock();
    ~RefreshLock();

    // Calls acquired once the lock is held, or once maxWait has passed.
    void acquire(const QString &key, std::function<void()> acquired);
    void release();

private:
    void tryLock();

    std::unique_ptr<QLockFile> m_file;
    std::function<void()> m_acquired;
    QTimer m_retry;
    QDeadlineTimer m_deadline;
    static constexpr std::chrono::milliseconds maxWait{ 60000 };
};

} // namespace Hv

#endif // HV_REFRESHLOCK_P_H
