// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Signs in through the system browser as a person would: the Qt Quick example
// opens the sign-in page with QDesktopServices::openUrl, which Qt's xcb
// platform plugin hands to xdg-open, and the default browser that xdg-open
// finds is Chromium, driven through WebDriver (signinbrowser.py). Chromium
// comes back to the example's loopback port with the authorization code, and
// the example exchanges it at the local provider's token endpoint.

#include "authorizationserver.h"
#include "exampleoutput.h"
#include "identityprovider.h"
#include "outboundguard.h"
#include "sampleprovider.h"

#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qtemporarydir.h>
#include <QtCore/qurlquery.h>
#include <QtGui/qimage.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using Hv::Local::AuthorizationServer;
using Hv::Local::IdentityProvider;
using HvTest::ShownTexts;

namespace {

constexpr auto clientId = "signin-example";
constexpr auto registeredRedirect = "http://127.0.0.1/signin-example/callback";
constexpr auto callbackText = "The Sign-in example has the answer. You can close this tab.";

QJsonObject signInAs(const QString &user, const QString &password)
{
    return { { u"user"_s, user }, { u"password"_s, password } };
}
const QJsonObject cancelOnPage = { { u"cancel"_s, true } };

// What the example printed, and what Chromium saw for each page it opened.
struct ExampleRun
{
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
    QList<QJsonObject> browserReports;
};

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class tst_SystemBrowser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init() { QTest::failOnWarning(); }
    void signIn_data();
    void signIn();
    void implicitPageInChromium();

private:
    ExampleRun runExample(const QStringList &arguments, const QJsonArray &plan,
                          const QString &screenshotDirectory);

    HvTest::SampleProvider m_sample;
    QTemporaryDir m_dir;
    QProcess m_xServer;
    QString m_display;
};

void tst_SystemBrowser::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString error = m_sample.start(QString::fromLatin1(clientId),
                                         QString::fromLatin1(registeredRedirect));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(IdentityProvider::writeTestCa(m_dir.filePath(u"ca.pem"_s)));

    // An X server of the test's own; it prints the display it took.
    m_xServer.start(u"Xvfb"_s,
                    { u"-displayfd"_s, u"1"_s, u"-nolisten"_s, u"tcp"_s, u"-screen"_s, u"0"_s,
                      u"1024x768x24"_s });
    QVERIFY2(m_xServer.waitForStarted(), qPrintable(m_xServer.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(m_xServer.canReadLine(), 20000);
    m_display = u":"_s + QString::fromLatin1(m_xServer.readLine().trimmed());

    // The desktop's default browser, set the way xdg-settings sets it.
    QVERIFY(QDir(m_dir.path()).mkpath(u"data/applications"_s));
    QVERIFY(QDir(m_dir.path()).mkpath(u"config"_s));
    QVERIFY(writeFile(m_dir.filePath(u"data/applications/hv-test-browser.desktop"_s),
                      "[Desktop Entry]\nType=Application\nName=Chromium through WebDriver\n"
                      "Exec=" HV_BROWSER_SCRIPT " %u\n"
                      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n"));
    QVERIFY(writeFile(m_dir.filePath(u"config/mimeapps.list"_s),
                      "[Default Applications]\n"
                      "x-scheme-handler/http=hv-test-browser.desktop\n"
                      "x-scheme-handler/https=hv-test-browser.desktop\n"));
}

void tst_SystemBrowser::cleanupTestCase()
{
    m_xServer.terminate();
    m_xServer.waitForFinished();
}

ExampleRun tst_SystemBrowser::runExample(const QStringList &arguments, const QJsonArray &plan,
                                         const QString &screenshotDirectory)
{
    ExampleRun run;
    QTemporaryDir reports;
    if (!reports.isValid()
        || !writeFile(reports.filePath(u"plan.json"_s), QJsonDocument(plan).toJson()))
        return run;

    QProcessEnvironment environment = HvTest::exampleEnvironment();
    environment.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    environment.insert(u"DISPLAY"_s, m_display);
    environment.insert(u"XDG_CONFIG_HOME"_s, m_dir.filePath(u"config"_s));
    environment.insert(u"XDG_DATA_HOME"_s, m_dir.filePath(u"data"_s));
    environment.remove(u"BROWSER"_s);
    environment.insert(u"HV_BROWSER_PLAN"_s, reports.filePath(u"plan.json"_s));
    environment.insert(u"HV_BROWSER_REPORTS"_s, reports.path());
    environment.insert(u"HV_BROWSER_SCREENSHOTS"_s, screenshotDirectory);

    QProcess example;
    example.setProcessEnvironment(environment);
    example.start(QStringLiteral(HV_EXAMPLE_BINARY),
                  QStringList{ u"--authorization-url"_s,
                               m_sample.authorization->authorizationUrl().toString(), u"--proxy"_s,
                               u"127.0.0.1:"_s + QString::number(m_sample.service.proxyPort()),
                               u"--ca-certificates"_s, m_dir.filePath(u"ca.pem"_s),
                               u"--screenshots"_s, screenshotDirectory, u"--timeout"_s, u"60000"_s,
                               u"--system-browser"_s }
                          + arguments);
    if (!example.waitForStarted())
        return run;
    // The example bounds its own wait; this only catches a hang.
    if (!QTest::qWaitFor([&example] { return example.state() == QProcess::NotRunning; }, 90000)) {
        example.kill();
        example.waitForFinished();
    }
    run.exitCode = example.exitStatus() == QProcess::NormalExit ? example.exitCode() : -1;
    run.output = example.readAllStandardOutput();
    run.errors = example.readAllStandardError();
    // Chromium writes its report as it quits, after it came back to the
    // example.
    for (int index = 0; QFile::exists(reports.filePath(u"claim-%1"_s.arg(index))); ++index) {
        QFile report(reports.filePath(u"report-%1.json"_s.arg(index)));
        if (!QTest::qWaitFor([&report] { return report.exists(); }, 30000)
            || !report.open(QIODevice::ReadOnly)) {
            break;
        }
        run.browserReports.append(QJsonDocument::fromJson(report.readAll()).object());
    }
    return run;
}

void tst_SystemBrowser::signIn_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QJsonArray>("plan");
    QTest::addColumn<int>("codeLifetimeMs");
    QTest::addColumn<int>("expectedExitCode");
    QTest::addColumn<ShownTexts>("expectedShown");
    QTest::addColumn<QStringList>("expectedOutput");
    QTest::addColumn<QStringList>("expectedBrowserTexts");

    const ShownTexts signedOut = HvTest::signedOutTexts();
    const QString wrongPassword = u"The user name or the password is not right."_s;

    QTest::newRow("two users, one after the other")
            << QStringList{ u"--sign-in"_s, u"ada"_s, u"--sign-in"_s, u"grace"_s }
            << QJsonArray{ QJsonArray{ signInAs(u"ada"_s, u"analytical-engine"_s) },
                           QJsonArray{ signInAs(u"grace"_s, u"compiler-1952"_s) } }
            << 60000 << 0
            << ShownTexts{ { u"status"_s, u"Signed in"_s },
                           { u"name"_s, u"Grace Hopper"_s },
                           { u"analyticsId"_s, u"an-0b64d15a"_s },
                           { u"notice"_s, QString() } }
            << QStringList{ u"shown name: Ada Lovelace"_s,
                            u"shown email: ada.lovelace@example.org \u2714 verified"_s,
                            u"shown analyticsId: an-7f3e91c2"_s,
                            u"shown token: \u2022\u2022\u2022\u2022 (32 characters)"_s }
            << QStringList{ u"signin-example asks you to sign in."_s,
                            QString::fromLatin1(callbackText) };
    QTest::newRow("cancel on the page")
            << QStringList{ u"--sign-in"_s, u"cancel"_s }
            << QJsonArray{ QJsonArray{ cancelOnPage } } << 60000 << 0
            << HvTest::withShown(signedOut, u"notice"_s, u"Sign-in cancelled"_s)
            << QStringList{ u"answer: cancelled"_s }
            << QStringList{ QString::fromLatin1(callbackText) };
    QTest::newRow("a wrong password, then the right one")
            << QStringList{ u"--sign-in"_s, u"ada"_s }
            << QJsonArray{ QJsonArray{ signInAs(u"ada"_s, u"difference-engine"_s),
                                       signInAs(u"ada"_s, u"analytical-engine"_s) } }
            << 60000 << 0
            << ShownTexts{ { u"status"_s, u"Signed in"_s }, { u"name"_s, u"Ada Lovelace"_s } }
            << QStringList{ u"answer: accepted"_s } << QStringList{ wrongPassword };
    // The code has expired when the example exchanges it.
    QTest::newRow("the token request fails")
            << QStringList{ u"--sign-in"_s, u"ada"_s }
            << QJsonArray{ QJsonArray{ signInAs(u"ada"_s, u"analytical-engine"_s) } } << 0 << 1
            << HvTest::withShown(signedOut, u"notice"_s,
                                 u"Sign-in failed: the provider did not issue a token"_s)
            << QStringList{ u"answer: failed"_s }
            << QStringList{ QString::fromLatin1(callbackText) };
}

void tst_SystemBrowser::signIn()
{
    QFETCH(QStringList, arguments);
    QFETCH(QJsonArray, plan);
    QFETCH(int, codeLifetimeMs);
    QFETCH(int, expectedExitCode);
    QFETCH(ShownTexts, expectedShown);
    QFETCH(QStringList, expectedOutput);
    QFETCH(QStringList, expectedBrowserTexts);

    m_sample.authorization->setCodeLifetime(std::chrono::milliseconds(codeLifetimeMs));
    QTemporaryDir screenshots;
    QVERIFY(screenshots.isValid());
    const ExampleRun run = runExample(arguments, plan, screenshots.path());
    QVERIFY2(run.exitCode == expectedExitCode,
             QByteArray(run.output + "\n--- stderr:\n" + run.errors.right(3000)).constData());

    const ShownTexts shown = HvTest::lastShownTexts(run.output);
    for (auto it = expectedShown.cbegin(); it != expectedShown.cend(); ++it)
        QCOMPARE(shown.value(it.key(), u"(not printed)"_s), it.value());
    for (const QString &expected : std::as_const(expectedOutput)) {
        QVERIFY2(QString::fromUtf8(run.output).contains(expected),
                 qPrintable(expected + "\n--- in:\n"_L1 + QString::fromUtf8(run.output)));
    }

    // Chromium opened one page for each sign-in of the plan, each an
    // authorization request of the code grant with PKCE (RFC 7636, section
    // 4.3) and a state of its own, and came back to the example's port.
    QCOMPARE(run.browserReports.size(), plan.size());
    QSet<QString> states;
    QSet<QString> challenges;
    QString browserTexts;
    for (const QJsonObject &report : run.browserReports) {
        QVERIFY2(!report.contains(u"error"_s), qPrintable(report.value(u"error"_s).toString()));
        const QUrl opened(report.value(u"opened"_s).toString());
        QCOMPARE(opened.adjusted(QUrl::RemoveQuery), m_sample.authorization->authorizationUrl());
        const QUrlQuery query(opened);
        QCOMPARE(query.queryItemValue(u"response_type"_s), u"code"_s);
        QCOMPARE(query.queryItemValue(u"client_id"_s), QString::fromLatin1(clientId));
        QCOMPARE(query.queryItemValue(u"code_challenge_method"_s), u"S256"_s);
        QVERIFY(QRegularExpression(u"^[A-Za-z0-9_-]{43}$"_s)
                        .match(query.queryItemValue(u"code_challenge"_s))
                        .hasMatch());
        QVERIFY(!query.queryItemValue(u"state"_s).isEmpty());
        states.insert(query.queryItemValue(u"state"_s));
        challenges.insert(query.queryItemValue(u"code_challenge"_s));
        const QUrl redirect(query.queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded));
        QCOMPARE(redirect.adjusted(QUrl::RemovePort),
                 QUrl(QString::fromLatin1(registeredRedirect)));
        QCOMPARE(report.value(u"landed"_s).toString(), redirect.toString());
        for (const QJsonValue &page : report.value(u"pages"_s).toArray())
            browserTexts += page.toString() + u'\n';
        browserTexts += report.value(u"text"_s).toString();
    }
    QCOMPARE(states.size(), plan.size());
    QCOMPARE(challenges.size(), plan.size());
    for (const QString &expected : std::as_const(expectedBrowserTexts))
        QVERIFY2(browserTexts.contains(expected),
                 qPrintable(expected + "\n--- in:\n"_L1 + browserTexts));

    // No token and no password ever appears in what the example prints.
    for (const QByteArray &secret : { "access_token"_ba, "analytical-engine"_ba, "compiler-1952"_ba,
                                      "difference-engine"_ba, "code="_ba }) {
        QVERIFY2(!run.output.contains(secret), secret.constData());
        QVERIFY2(!run.errors.contains(secret), secret.constData());
    }
    // The window after the first step, and Chromium showing the sign-in page.
    for (const QString &name : { u"step-1.png"_s, u"browser-1.png"_s }) {
        const QImage image(screenshots.filePath(name));
        QVERIFY2(!image.isNull(), qPrintable(name));
        QVERIFY2(!HvTest::isBlank(image), qPrintable(name + " is blank"_L1));
    }
}

// The implicit grant's page, which the embedded route shows, in Chromium:
// Enter in the password field signs in (the form's first button, not
// Cancel), and going back to the page and submitting it again gets no
// second token.
void tst_SystemBrowser::implicitPageInChromium()
{
    const QString redirect = u"http://127.0.0.1:9/signin-example/callback"_s;
    QUrl url = m_sample.authorization->authorizationUrl();
    url.setQuery(QUrlQuery{
            { u"response_type"_s, u"token"_s },
            { u"client_id"_s, QString::fromLatin1(clientId) },
            { u"redirect_uri"_s, QString::fromLatin1(QUrl::toPercentEncoding(redirect)) },
            { u"state"_s, u"implicit"_s } });
    QSignalSpy events(m_sample.authorization.get(), &AuthorizationServer::event);

    QProcess browser;
    browser.start(QStringLiteral(HV_BROWSER_SCRIPT),
                  { u"--implicit"_s, url.toString(QUrl::FullyEncoded), redirect, u"ada"_s,
                    u"analytical-engine"_s });
    QVERIFY(browser.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(browser.state(), QProcess::NotRunning, 90000);
    const QByteArray output = browser.readAllStandardOutput();
    QVERIFY2(browser.exitCode() == 0, browser.readAllStandardError().right(3000).constData());

    const QJsonArray submissions
            = QJsonDocument::fromJson(output).object().value(u"submissions"_s).toArray();
    QCOMPARE(submissions.size(), 2);
    const QJsonObject first = submissions.at(0).toObject();
    QVERIFY(first.value(u"redirected"_s).toBool());
    QCOMPARE(first.value(u"with"_s).toArray(),
             QJsonArray({ u"access_token"_s, u"expires_in"_s, u"iss"_s, u"state"_s,
                          u"token_type"_s }));
    const QJsonObject second = submissions.at(1).toObject();
    QVERIFY(!second.value(u"redirected"_s).toBool());
    QVERIFY2(second.value(u"text"_s).toString().contains(
                     u"This sign-in request is unknown or has expired."_s),
             qPrintable(second.value(u"text"_s).toString()));

    qsizetype signIns = 0;
    for (const QList<QVariant> &event : std::as_const(events))
        signIns += event.constFirst().toString().startsWith(u"signed in ada"_s);
    QCOMPARE(signIns, 1);
}

HV_TEST_GUILESS_MAIN(tst_SystemBrowser)

#include "tst_systembrowser.moc"
