// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "clockwatch_p.h"

#include <QtCore/qdatetime.h>
#include <QtGui/qguiapplication.h>

using namespace std::chrono_literals;

namespace Hv {

// Measures wall and monotonic time from a common starting point and calls back when they differ by
// more than the tolerance. The timer and the application's becoming active both lead to look(),
// which moves the starting point on after a small drift but leaves it after a jump. The callback
// can therefore read the size with takeJump(), which starts afresh; otherwise a later look reports
// the jump again.
ClockWatch::ClockWatch(std::function<void()> jumped) : m_jumped(std::move(jumped))
{
    m_timer.setInterval(interval);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { look(); });
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        QObject::connect(application, &QGuiApplication::applicationStateChanged, &m_timer,
                         [this](Qt::ApplicationState state) {
                             if (state == Qt::ApplicationActive && m_timer.isActive())
                                 look();
                         });
    }
}

void ClockWatch::start()
{
    if (m_timer.isActive())
        return;
    restart();
    m_timer.start();
}

void ClockWatch::stop()
{
    m_timer.stop();
}

std::chrono::milliseconds ClockWatch::takeJump()
{
    // Once stopped, the starting point is stale, so no jump is reported.
    if (!m_timer.isActive())
        return 0ms;
    const std::chrono::milliseconds jump = drift();
    restart();
    return std::chrono::abs(jump) > tolerance ? jump : 0ms;
}

std::chrono::milliseconds ClockWatch::drift() const
{
    // With the wall clock 70 s on and the monotonic one 10 s, the drift is 60 s.
    const qint64 wall = QDateTime::currentMSecsSinceEpoch() - m_wallAtStart;
    return std::chrono::milliseconds(wall - m_monotonic.elapsed());
}

void ClockWatch::look()
{
    // A drift within the tolerance (a clock slewed by NTP) is forgotten, so
    // that it never adds up to a jump.
    if (std::chrono::abs(drift()) > tolerance)
        m_jumped();
    else
        restart();
}

void ClockWatch::restart()
{
    m_monotonic.start();
    m_wallAtStart = QDateTime::currentMSecsSinceEpoch();
}

} // namespace Hv
