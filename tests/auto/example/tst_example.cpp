// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Runs the Qt Quick example headless against the local identity service and
// checks what its window shows.

#include "identityprovider.h"
#include "outboundguard.h"

#include <QtCore/qfile.h>
#include <QtCore/qprocess.h>
#include <QtCore/qtemporarydir.h>
#include <QtGui/qimage.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using Hv::Local::IdentityProvider;
using Hv::Local::ScriptedResponse;

namespace {

constexpr auto acceptedToken = "example-token-5b1e";

using ShownTexts = QMap<QString, QString>;

// The "shown NAME: TEXT" lines the example prints before it exits.
ShownTexts shownTexts(const QByteArray &output)
{
    ShownTexts shown;
    for (const QByteArray &line : output.split('\n')) {
        if (!line.startsWith("shown "))
            continue;
        const QString text = QString::fromUtf8(line.mid(6));
        const qsizetype colon = text.indexOf(": "_L1);
        shown.insert(text.left(colon), text.mid(colon + 2));
    }
    return shown;
}

} // namespace

class tst_Example : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init() { QTest::failOnWarning(); }
    void signIn_data();
    void signIn();

private:
    IdentityProvider m_service;
    QTemporaryDir m_dir;
};

void tst_Example::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QFile profile(QStringLiteral(HV_EXAMPLE_DIR "/sample-profile.json"));
    QVERIFY(profile.open(QIODevice::ReadOnly));
    m_service.setResponse("/userprofile/v1/users/@me", ScriptedResponse::json(profile.readAll()));
    m_service.setResponse("/identity/v1/users/@me/analytics",
                          ScriptedResponse::json(R"({"analyticsId":"an-example"})"));
    m_service.setAcceptedToken(acceptedToken);
    QVERIFY(m_service.start());
    QVERIFY(IdentityProvider::writeTestCa(m_dir.filePath(u"ca.pem"_s)));
}

void tst_Example::signIn_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("expectedExitCode");
    QTest::addColumn<ShownTexts>("expectedTexts");

    const QString tokenText = u"\u2022\u2022\u2022\u2022 (%1 characters)"_s;
    QTest::newRow("accepted token")
            << QString::fromLatin1(acceptedToken) << 0
            << ShownTexts{
                   { u"status"_s, u"Signed in"_s },
                   { u"name"_s, u"Ada Lovelace"_s },
                   { u"email"_s, u"ada.lovelace@example.org \u2714 verified"_s },
                   { u"country"_s, u"GB"_s },
                   { u"language"_s, u"en-GB"_s },
                   { u"image"_s, u"https://images.example.org/ada/large.png"_s },
                   { u"analyticsId"_s, u"an-example"_s },
                   { u"token"_s, tokenText.arg(qstrlen(acceptedToken)) },
                   { u"warning"_s, QString() },
               };
    QTest::newRow("wrong token")
            << u"not-the-token"_s << 1
            << ShownTexts{
                   { u"status"_s, u"Signed out"_s }, { u"name"_s, QString() },
                   { u"email"_s, QString() },        { u"country"_s, QString() },
                   { u"language"_s, QString() },     { u"image"_s, QString() },
                   { u"analyticsId"_s, QString() },  { u"token"_s, tokenText.arg(13) },
               };
}

void tst_Example::signIn()
{
    QFETCH(QString, token);
    QFETCH(int, expectedExitCode);
    QFETCH(ShownTexts, expectedTexts);

    const QString screenshot
            = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()) + ".png"_L1);
    QProcess example;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    environment.insert(u"QML_IMPORT_PATH"_s, QStringLiteral(HV_QML_IMPORT_DIR));
    example.setProcessEnvironment(environment);
    example.start(QStringLiteral(HV_EXAMPLE_BINARY),
                  { u"--proxy"_s, u"127.0.0.1:"_s + QString::number(m_service.proxyPort()),
                    u"--ca-certificates"_s, m_dir.filePath(u"ca.pem"_s), u"--redirect-url"_s,
                    u"https://app.example/cb#token_type=Bearer&access_token="_s + token,
                    u"--screenshot"_s, screenshot, u"--timeout"_s, u"30000"_s });
    QVERIFY(example.waitForStarted());
    // The example bounds its own wait; this only catches a hang.
    QTRY_COMPARE_WITH_TIMEOUT(example.state(), QProcess::NotRunning, 60000);
    const QByteArray output = example.readAllStandardOutput();
    const QByteArray errors = example.readAllStandardError();
    QCOMPARE(example.exitStatus(), QProcess::NormalExit);
    QVERIFY2(example.exitCode() == expectedExitCode, errors.constData());

    ShownTexts shown = shownTexts(output);
    if (expectedExitCode != 0) {
        // The failure is shown (the last of the two requests' warnings), and
        // reported on the way out.
        const QString warning = shown.take(u"warning"_s);
        QVERIFY2(warning.startsWith("Failed to retrieve "_L1), qPrintable(warning));
        QVERIFY2(warning.endsWith(", reply error: QNetworkReply::AuthenticationRequiredError"_L1),
                 qPrintable(warning));
        QVERIFY2(errors.contains("signin: signed out: Failed to retrieve"), errors.constData());
    }
    QCOMPARE(shown, expectedTexts);
    // The token itself appears nowhere in what the example prints.
    QVERIFY(!output.contains(token.toUtf8()));
    QVERIFY(!errors.contains(token.toUtf8()));

    const QImage image(screenshot);
    QVERIFY2(!image.isNull(), qPrintable(screenshot));
    QCOMPARE(image.size(), QSize(640, 480));
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4)
            colours.insert(image.pixel(x, y));
    }
    QVERIFY2(colours.size() > 8, "the screenshot is blank");
}

HV_TEST_GUILESS_MAIN(tst_Example)

#include "tst_example.moc"
