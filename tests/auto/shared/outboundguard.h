// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HVTEST_OUTBOUNDGUARD_H
#define HVTEST_OUTBOUNDGUARD_H

#include <QtCore/qbytearraylist.h>
#include <QtNetwork/qtcpserver.h>
#include <QtTest/qtest.h>

namespace HvTest {

// The application proxy of every test process until a test points it at a
// local identity service: a proxy on loopback that forwards nothing. A
// request that reaches it would have left the machine (for the compiled-in
// API host, say); it is refused, and reported as a warning, which fails the
// test under QTest::failOnWarning(), and by the process's exit code.
class OutboundGuard : public QObject
{
public:
    OutboundGuard();
    ~OutboundGuard() override;

    QByteArrayList escapedTargets() const { return m_escapedTargets; }

private:
    QTcpServer m_server;
    QByteArrayList m_escapedTargets;
};

} // namespace HvTest

// Like QTEST_GUILESS_MAIN, with the guard in place before the first test.
#define HV_TEST_GUILESS_MAIN(TestObject) \
    int main(int argc, char *argv[]) \
    { \
        QTest::Internal::callInitMain<TestObject>(); \
        QCoreApplication app(argc, argv); \
        app.setAttribute(Qt::AA_Use96Dpi, true); \
        HvTest::OutboundGuard guard; \
        TestObject tc; \
        QTEST_SET_MAIN_SOURCE_PATH \
        const int failures = QTest::qExec(&tc, argc, argv); \
        return guard.escapedTargets().isEmpty() ? failures : 1; \
    }

#endif // HVTEST_OUTBOUNDGUARD_H
