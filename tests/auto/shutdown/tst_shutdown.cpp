// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// An application that ends while a sign-in is under way exits cleanly: no
// crash, nothing emitted or logged on the way out.

#include "identityprovider.h"
#include "outboundguard.h"

#include <QtCore/qprocess.h>
#include <QtCore/qtemporarydir.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using Hv::Local::IdentityProvider;
using Hv::Local::ScriptedResponse;

namespace {

constexpr int runsPerForm = 50;

} // namespace

class tst_Shutdown : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init() { QTest::failOnWarning(); }
    void quitDuringSignIn_data();
    void quitDuringSignIn();

private:
    IdentityProvider m_service;
    QTemporaryDir m_dir;
};

void tst_Shutdown::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_service.start());
    QVERIFY(IdentityProvider::writeTestCa(m_dir.filePath(u"ca.pem"_s)));
    // No answer ever comes unless released: every run ends with its
    // requests pending.
    ScriptedResponse held = ScriptedResponse::json("{}");
    held.held = true;
    m_service.setResponse(Hv::Local::profilePath, held);
    m_service.setResponse(Hv::Local::analyticsPath, held);
}

void tst_Shutdown::quitDuringSignIn_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("proxyHost");

    // A proxy given by name keeps a host lookup in flight at the end.
    QTest::newRow("return from main, lookup in flight") << u"return"_s << u"localhost"_s;
    QTest::newRow("return from main") << u"return"_s << u"127.0.0.1"_s;
    QTest::newRow("quit at once, lookup in flight") << u"quit"_s << u"localhost"_s;
    QTest::newRow("quit at once") << u"quit"_s << u"127.0.0.1"_s;
    QTest::newRow("quit while the answers are held") << u"pending"_s << u"127.0.0.1"_s;
    QTest::newRow("a second application object signs in again") << u"again"_s << u"localhost"_s;
}

void tst_Shutdown::quitDuringSignIn()
{
    QFETCH(QString, form);
    QFETCH(QString, proxyHost);

    for (int run = 0; run < runsPerForm; ++run) {
        m_service.clearRecords();
        QProcess child;
        child.start(QStringLiteral(HV_SIGNIN_AND_QUIT),
                    { form, proxyHost, QString::number(m_service.proxyPort()),
                      m_dir.filePath(u"ca.pem"_s), u"quitting-"_s + QString::number(run) });
        QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
        if (form == "pending"_L1) {
            QTRY_COMPARE(m_service.heldAnswers(), 2);
            child.write("quit\n");
        }
        QTRY_COMPARE_WITH_TIMEOUT(child.state(), QProcess::NotRunning, 20000);
        const QByteArray errors = child.readAllStandardError();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit,
                 qPrintable(u"run %1 crashed: %2"_s.arg(run).arg(QString::fromLocal8Bit(errors))));
        QVERIFY2(child.exitCode() == 0,
                 qPrintable(u"run %1 exited with %2: %3"_s.arg(run)
                                    .arg(child.exitCode())
                                    .arg(QString::fromLocal8Bit(errors))));
        // Nothing is logged on the way out, by the library or by Qt.
        QVERIFY2(errors.isEmpty(), errors.constData());
        // The connections of the ended process close; their answers go nowhere.
        m_service.releaseHeldAnswers();
    }
}

HV_TEST_GUILESS_MAIN(tst_Shutdown)

#include "tst_shutdown.moc"
