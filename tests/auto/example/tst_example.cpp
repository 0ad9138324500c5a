// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Runs the Qt Quick example headless through the real browser engine
// against the local identity provider: the sign-in page, the form POST, the
// redirect, and what the window shows afterwards.

#include "authorizationserver.h"
#include "exampleoutput.h"
#include "identityprovider.h"
#include "outboundguard.h"
#include "sampleprovider.h"

#include <QtCore/qfile.h>
#include <QtCore/qprocess.h>
#include <QtCore/qtemporarydir.h>
#include <QtGui/qimage.h>
#include <QtHttpServer/qhttpserver.h>
#include <QtHttpServer/qhttpserverresponse.h>
#include <QtNetwork/qhttpheaders.h>
#include <QtNetwork/qtcpserver.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using Hv::Local::AuthorizationServer;
using Hv::Local::IdentityProvider;
using HvTest::ShownTexts;

namespace {

// Starts the example program as a process of its own and judges it by its exit code, its printed
// lines and its screenshots. initTestCase() brings up the sample provider and a small second
// server that redirects with made-up answers. The rows of signIn_data() contain addresses of these
// servers, so they can be built only once both are listening. signIn() then puts a row's arguments
// behind a common command line, runs the program to its end and compares the results.
constexpr auto clientId = "signin-example";
// Registered with the sample provider and also the target of the forged answers, so both kinds of
// answer arrive at the same place.
constexpr auto redirectUri = "http://127.0.0.1/signin-example/callback";
// User name and password joined by a colon, as --sign-in takes them. signIn() lists the password
// parts again among the texts that must not be printed, so a change here needs one there.
const QString adaSignIn = u"ada:analytical-engine"_s;
const QString graceSignIn = u"grace:compiler-1952"_s;

} // namespace

// The servers are shared by all rows while the program is started afresh for each one. What a row
// changes on a server, such as the token lifetime, stays until the next row sets it again.
class tst_Example : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init() { QTest::failOnWarning(); }
    void signIn_data();
    void signIn();

private:
    HvTest::SampleProvider m_sample;
    // Stands in for an attacker's page that sends a forged answer straight
    // to the application's redirect URI.
    QHttpServer m_forger;
    // Zero until initTestCase() has a listening socket; the forged rows put it into their URLs.
    quint16 m_forgerPort = 0;
    // Keeps the CA certificate for the whole run, because the program reads it anew in each row.
    QTemporaryDir m_dir;
};

void tst_Example::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // An empty text means success; otherwise it says what went wrong.
    const QString error
            = m_sample.start(QString::fromLatin1(clientId), QString::fromLatin1(redirectUri));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(IdentityProvider::writeTestCa(m_dir.filePath(u"ca.pem"_s)));

    // Builds a 302 whose Location is the redirect URI, a number sign and the fragment. The routes
    // capture this lambda by value because they are called long after initTestCase() has returned.
    auto forgedAnswer = [](const QByteArray &fragment) {
        QHttpServerResponse response(QHttpServerResponse::StatusCode::Found);
        QHttpHeaders headers;
        headers.append(QHttpHeaders::WellKnownHeader::Location, redirectUri + ("#"_ba + fragment));
        response.setHeaders(std::move(headers));
        return response;
    };
    // The answer is well formed and has a state, but not the one the program sent.
    m_forger.route(u"/forged-state"_s, [forgedAnswer] {
        return forgedAnswer("access_token=forged&token_type=Bearer&state=not-yours");
    });
    m_forger.route(u"/missing-state"_s, [forgedAnswer] {
        return forgedAnswer("access_token=forged&token_type=Bearer");
    });
    // Port 0 lets the system choose a free one. The socket must listen before bind(), which
    // refuses it otherwise and becomes its parent on success.
    auto *tcpServer = new QTcpServer(this);
    QVERIFY(tcpServer->listen(QHostAddress::LocalHost, 0));
    QVERIFY(m_forger.bind(tcpServer));
    m_forgerPort = tcpServer->serverPort();
}

void tst_Example::signIn_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("tokenLifetime");
    QTest::addColumn<int>("expectedExitCode");
    QTest::addColumn<ShownTexts>("expectedShown");
    QTest::addColumn<QStringList>("expectedOutput");

    const ShownTexts signedOut = HvTest::signedOutTexts();
    const auto with = HvTest::withShown;
    const QString refused = u"Refused a sign-in answer that does not belong to this sign-in"_s;
    // The pictures come from the API host, through the provider's proxy.
    const QString pictures = "https://"_L1
            + QLatin1StringView(Hv::Local::IdentityProvider::apiHostName()) + "/pictures/"_L1;
    const QString adaPicture = "shown picture: "_L1 + pictures + "ada/large.png (ready)"_L1;
    const QString gracePicture = "shown picture: "_L1 + pictures + "grace/large.png (ready)"_L1;

    // The columns are arguments, token lifetime, exit code, final texts and output. Here the final
    // texts are the signed-out ones plus a notice, while the output must still contain both
    // accounts from earlier in the run.
    QTest::newRow("the journey: two accounts, then sign out")
            << QStringList{ u"--sign-in"_s, adaSignIn, u"--sign-in"_s, graceSignIn,
                            u"--sign-out"_s }
            << 3600 << 0 << with(signedOut, u"notice"_s, u"Signed out"_s)
            << QStringList{ u"shown name: Ada Lovelace"_s,
                            u"shown email: ada.lovelace@example.org \u2714 verified"_s,
                            u"shown analyticsId: an-7f3e91c2"_s,
                            adaPicture,
                            u"shown name: Grace Hopper"_s,
                            u"shown analyticsId: an-0b64d15a"_s,
                            gracePicture,
                            u"shown token: \u2022\u2022\u2022\u2022 (32 characters)"_s };
    // Cancelling counts as a normal end with exit code 0, unlike the wrong password below, which
    // ends with 1.
    QTest::newRow("cancel") << QStringList{ u"--sign-in"_s, u"cancel"_s } << 3600 << 0
                            << with(signedOut, u"notice"_s, u"Sign-in cancelled"_s)
                            << QStringList{ u"answer: cancelled"_s };
    QTest::newRow("wrong password")
            << QStringList{ u"--sign-in"_s, u"ada:difference-engine"_s } << 3600 << 1 << signedOut
            << QStringList{ u"The user name or the password is not right."_s };
    QTest::newRow("forged state") << QStringList{ u"--authorization-url"_s,
                                                  u"http://127.0.0.1:%1/forged-state"_s.arg(
                                                          m_forgerPort),
                                                  u"--sign-in"_s, adaSignIn }
                                  << 3600 << 1 << with(signedOut, u"notice"_s, refused)
                                  << QStringList{ u"answer: refused"_s };
    QTest::newRow("missing state")
            << QStringList{ u"--authorization-url"_s,
                            u"http://127.0.0.1:%1/missing-state"_s.arg(m_forgerPort),
                            u"--sign-in"_s, adaSignIn }
            << 3600 << 1 << with(signedOut, u"notice"_s, refused)
            << QStringList{ u"answer: refused"_s };
    // The provider shows an error page of its own, so the expected output names that page and its
    // message instead of an answer.
    QTest::newRow("unregistered redirect URI")
            << QStringList{ u"--redirect-uri"_s, u"http://127.0.0.1/elsewhere"_s, u"--sign-in"_s,
                            adaSignIn }
            << 3600 << 1 << signedOut
            << QStringList{ u"page: %1 (Sign-in error)"_s.arg(
                                    m_sample.authorization->authorizationUrl().toString()),
                            u"is not the one registered for signin-example"_s };
    // With a lifetime of 0 the sign-in itself is accepted, but both API requests are then turned
    // down. The window therefore shows the masked token beside otherwise signed-out texts.
    QTest::newRow("expired token")
            << QStringList{ u"--sign-in"_s, adaSignIn } << 0 << 1
            << with(signedOut, u"token"_s, u"\u2022\u2022\u2022\u2022 (32 characters)"_s)
            << QStringList{ u"answer: accepted"_s,
                            u"warning: Failed to retrieve user profile information, reply error: "
                            "QNetworkReply::AuthenticationRequiredError"_s,
                            u"warning: Failed to retrieve analytics Id, reply error: "
                            "QNetworkReply::AuthenticationRequiredError"_s };
    // The expected title is still Sign in, not injected, and the script appears as plain text
    // after the word State.
    const QString script = u"<script>document.title='injected'</script>"_s;
    QTest::newRow("a state holding a script")
            << QStringList{ u"--state"_s, script, u"--sign-in"_s, adaSignIn } << 3600 << 0
            << ShownTexts{ { u"status"_s, u"Signed in"_s }, { u"name"_s, u"Ada Lovelace"_s } }
            << QStringList{ u"(Sign in)"_s, u"State "_s + script, u"answer: accepted"_s };
}

void tst_Example::signIn()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, tokenLifetime);
    QFETCH(int, expectedExitCode);
    QFETCH(ShownTexts, expectedShown);
    QFETCH(QStringList, expectedOutput);

    m_sample.authorization->setTokenLifetime(tokenLifetime);
    // New for each row, so a picture left by an earlier row can't pass for this one's.
    QTemporaryDir screenshots;
    QVERIFY(screenshots.isValid());
    QProcess example;
    QProcessEnvironment environment = HvTest::exampleEnvironment();
    // Renders without a display, which lets the test run on a machine that has none.
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    example.setProcessEnvironment(environment);
    QStringList allArguments = {
        u"--authorization-url"_s,
        m_sample.authorization->authorizationUrl().toString(),
        u"--proxy"_s,
        u"127.0.0.1:"_s + QString::number(m_sample.service.proxyPort()),
        u"--ca-certificates"_s,
        m_dir.filePath(u"ca.pem"_s),
        u"--screenshots"_s,
        screenshots.path(),
        u"--timeout"_s,
        u"60000"_s,
    };
    // A later --authorization-url wins.
    allArguments += arguments;
    example.start(QStringLiteral(HV_EXAMPLE_BINARY), allArguments);
    // The forging server answers from this thread's event loop. The long wait that follows must
    // keep that loop turning, which a blocking waitForFinished() would not do. Its 90 seconds
    // leave 30 beyond the program's own limit of 60.
    QVERIFY(example.waitForStarted());
    // The example bounds its own wait; this only catches a hang.
    QTRY_COMPARE_WITH_TIMEOUT(example.state(), QProcess::NotRunning, 90000);
    const QByteArray output = example.readAllStandardOutput();
    const QByteArray errors = example.readAllStandardError();
    // The exit code means something only after a normal exit, so this comes first.
    QCOMPARE(example.exitStatus(), QProcess::NormalExit);
    QVERIFY2(example.exitCode() == expectedExitCode,
             QByteArray(output + "\n--- stderr:\n" + errors.right(2000)).constData());

    const ShownTexts shown = HvTest::lastShownTexts(output);
    // Compares just the keys that the row names. A text that was not printed appears as such in
    // the failure.
    for (auto it = expectedShown.cbegin(); it != expectedShown.cend(); ++it)
        QCOMPARE(shown.value(it.key(), u"(not printed)"_s), it.value());
    // Looks for each text anywhere in the output; their order is not checked.
    for (const QString &expected : std::as_const(expectedOutput)) {
        QVERIFY2(QString::fromUtf8(output).contains(expected),
                 qPrintable(expected + "\n--- in:\n"_L1 + QString::fromUtf8(output)));
    }
    // No token and no password ever appears in what the example prints.
    for (const QByteArray &secret : { "access_token"_ba, "analytical-engine"_ba, "compiler-1952"_ba,
                                      "difference-engine"_ba }) {
        QVERIFY2(!output.contains(secret), secret.constData());
        QVERIFY2(!errors.contains(secret), secret.constData());
    }

    // The window after the first step, and the sign-in page as the browser
    // engine rendered it, where one was shown.
    QStringList screenshotNames = { u"step-1.png"_s };
    if (QFile::exists(screenshots.filePath(u"signin-page.png"_s)))
        screenshotNames.append(u"signin-page.png"_s);
    for (const QString &name : std::as_const(screenshotNames)) {
        // A missing or unreadable file gives a null image, so step-1.png has to exist in every
        // row.
        const QImage image(screenshots.filePath(name));
        QVERIFY2(!image.isNull(), qPrintable(name));
        QCOMPARE(image.size(), QSize(640, 480));
        QVERIFY2(!HvTest::isBlank(image), qPrintable(name + " is blank"_L1));
    }
}

HV_TEST_GUILESS_MAIN(tst_Example)

#include "tst_example.moc"
