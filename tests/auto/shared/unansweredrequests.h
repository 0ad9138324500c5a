// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HVTEST_UNANSWEREDREQUESTS_H
#define HVTEST_UNANSWEREDREQUESTS_H

#include <HVAuthentication/authenticationstate.h>

#include "authenticationstate_p.h"

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qtestsupport_core.h>
#include <QtCore/qtimer.h>
#include <QtNetwork/qnetworkreply.h>

#include <algorithm>
#include <chrono>

namespace HvTest {

// Requests that the state has sent and that are not answered yet. The
// manager creates the reply inside get(), so this sees a request the moment
// it is sent, long before a service in the same thread could.
inline int unansweredRequests()
{
    const auto replies = Hv::AuthenticationState::get()
                                 ->d_func()
                                 ->networkAccessManager.findChildren<QNetworkReply *>();
    return int(std::count_if(replies.cbegin(), replies.cend(),
                             [](const QNetworkReply *reply) { return !reply->isFinished(); }));
}

// Runs the event loop until done() holds, or until bound has passed, and
// says whether it holds. It looks again as each of the state's replies
// finishes, so that the next request can follow at once, as it would in a
// busy application (QTRY_* looks every 50 ms).
template<typename Predicate> bool waitForReplies(Predicate done, std::chrono::milliseconds bound)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer::singleShot(bound, &loop, &QEventLoop::quit);
    // Queued: the state's own handler, and a resend it posts, come first.
    QObject::connect(
            &Hv::AuthenticationState::get()->d_func()->networkAccessManager,
            &QNetworkAccessManager::finished, &loop,
            [&] {
                if (done())
                    loop.quit();
            },
            Qt::QueuedConnection);
    loop.exec();
    return done();
}

// Waits until nothing is under way: every request answered, and every
// resend that an answer posted sent and answered as well.
inline bool settle(std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    Hv::AuthenticationState *state = Hv::AuthenticationState::get();
    const QDeadlineTimer deadline(bound);
    qsizetype finished = -1;
    qsizetype finishedNow = 0;
    QObject counter;
    QObject::connect(&state->d_func()->networkAccessManager, &QNetworkAccessManager::finished,
                     &counter, [&finishedNow] { ++finishedNow; });
    while (finished != finishedNow) {
        finished = finishedNow;
        // Posted after every resend that the answers so far have posted.
        bool fencePassed = false;
        QMetaObject::invokeMethod(
                state, [&fencePassed] { fencePassed = true; }, Qt::QueuedConnection);
        if (!QTest::qWaitFor([&] { return fencePassed && unansweredRequests() == 0; }, deadline)) {
            return false;
        }
    }
    return true;
}

} // namespace HvTest

#endif // HVTEST_UNANSWEREDREQUESTS_H
