// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// SIGTERM (a logout, systemctl stop, kill) turned into QCoreApplication::quit(),
// as the examples do: the application then quits as a closed window does, so
// that what the sign-in has under way finishes first. Copy it as it is.

#ifndef QUITONTERMINATE_H
#define QUITONTERMINATE_H

#include <QtCore/qcoreapplication.h>

#ifdef Q_OS_UNIX
#include <QtCore/qsocketnotifier.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

// Elsewhere, a plain quit needs nothing of the application.
inline void quitOnTerminate(QCoreApplication *application)
{
#ifdef Q_OS_UNIX
    // A signal handler may only write to a descriptor: the event loop reads
    // the other end.
    static int terminatePipe[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, terminatePipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(terminatePipe[1], QSocketNotifier::Read, application);
    QObject::connect(notifier, &QSocketNotifier::activated, application, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = [](int) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(terminatePipe[0], &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
#else
    Q_UNUSED(application);
#endif
}

#endif // QUITONTERMINATE_H
