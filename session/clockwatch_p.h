// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_CLOCKWATCH_P_H
#define HV_CLOCKWATCH_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qtimer.h>

#include <chrono>
#include <functional>

namespace Hv {

// Notices that the wall clock has jumped against the monotonic one: a
// resume from suspend, during which the monotonic clock stands still, or
// the clock set by hand. A token's expiry is a wall-clock time, and timers
// measure monotonic time, so either leaves a deadline wrong. Qt has no
// portable resume signal: while started, a cheap timer compares the two
// clocks every few seconds, and so does the application's becoming active.
class ClockWatch
{
public:
    explicit ClockWatch(std::function<void()> jumped);

    void start();
    void stop();

    // How far the wall clock has moved ahead of the monotonic one (behind:
    // negative) since the last look, where that is more than a tolerance;
    // zero otherwise. Looks afresh from now on.
    std::chrono::milliseconds takeJump();

    static constexpr std::chrono::seconds interval{ 10 };
    static constexpr std::chrono::seconds tolerance{ 3 };

private:
    std::chrono::milliseconds drift() const;
    void look();
    void restart();

    std::function<void()> m_jumped;
    QTimer m_timer;
    QElapsedTimer m_monotonic;
    qint64 m_wallAtStart = 0;
};

} // namespace Hv

#endif // HV_CLOCKWATCH_P_H
