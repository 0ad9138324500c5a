// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The Session against a provider that misbehaves, and against whatever else
// reaches its loopback port: a provider whose every answer the test writes
// (ScriptedProvider), and a browser that comes straight back with the
// redirect the test chooses. The REST API is the local identity service;
// the secret store is a real Secret Service, read back with secret-tool.

#include "scriptedprovider.h"
#include "session_p.h"

#include <HVAuthentication/authenticationstate.h>
#include <HVAuthenticationSession/session.h>

#include "identityprovider.h"
#include "outboundguard.h"
#include "redirectingbrowser.h"
#include "storedentry.h"

#include <QtCore/qlockfile.h>
#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qscopeguard.h>
#include <QtDBus/qdbusconnection.h>
#include <QtDBus/qdbusconnectioninterface.h>
#include <QtGui/qdesktopservices.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qtcpsocket.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <csignal>
#include <sys/types.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Hv::AuthenticationState;
using Hv::Session;
using HvTest::Items;
using HvTest::RedirectingBrowser;
using HvTest::ScriptedAnswer;
using HvTest::ScriptedProvider;
using HvTest::storedEntry;

namespace {

constexpr auto clientId = "faults-test";
constexpr auto redirectUri = "http://127.0.0.1/faults/callback";

const QByteArray profile = R"({"userId": "u-7", "userName": "ada", "firstName": "Ada"})";

QByteArray entryOf(const char *accessToken, const char *refreshToken, const QString &expiresAt)
{
    return QJsonDocument(QJsonObject{ { u"accessToken"_s, QLatin1StringView(accessToken) },
                                      { u"refreshToken"_s, QLatin1StringView(refreshToken) },
                                      { u"expiresAt"_s, expiresAt } })
            .toJson(QJsonDocument::Compact);
}

// A device authorization endpoint's answer (RFC 8628, section 3.2).
QJsonObject deviceCodeOf(int expiresIn = 600, int interval = 1,
                         const QString &userCode = u"WDJB-MJHT"_s,
                         const QString &verificationUri = u"https://provider.example/device"_s)
{
    return { { u"device_code"_s, u"device-1"_s },
             { u"user_code"_s, userCode },
             { u"verification_uri"_s, verificationUri },
             { u"expires_in"_s, expiresIn },
             { u"interval"_s, interval } };
}

} // namespace

class tst_SessionFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void insecureEndpoints_data();
    void insecureEndpoints();
    void discovery_data();
    void discovery();
    void codeExchangeAnswers_data();
    void codeExchangeAnswers();
    void expiresIn_data();
    void expiresIn();
    void refreshAnswers_data();
    void refreshAnswers();
    void redirectsNotForTheSignIn_data();
    void redirectsNotForTheSignIn();
    void authorizationAnswers_data();
    void authorizationAnswers();
    void promptForOfflineAccess_data();
    void promptForOfflineAccess();
    void offlineAccessNotGranted_data();
    void offlineAccessNotGranted();
    void tokenConnectionOpenedWhilePageShown();
    void endedDuringSignIn_data();
    void endedDuringSignIn();
    void silentProviderRequestsEnd_data();
    void silentProviderRequestsEnd();
    void issuerChangeForgetsEndpoints();
    void issuerChangedWhileMetadataComes();
    void newSignInLetsGoOfTheRefreshToken();
    void refreshTokenKeptWhereNotRotated();
    void lateRefreshAnswers_data();
    void lateRefreshAnswers();
    void offlineAcrossTheExpiry();
    void startOfflineWithAnExpiredToken();
    void refreshLockHeldUntilStored();
    void revocationOnlyWhereSecure_data();
    void revocationOnlyWhereSecure();
    void deviceSignInOnlyWhereSecure_data();
    void deviceSignInOnlyWhereSecure();
    void devicePollsThroughABlip();
    void restoreLeavesCurrentSignIn();
    void signInBeatsLateRestore();
    void rememberFalseKeepsNothing();
    void refreshLeadTimeMovesRefresh();
    void profileRefusedAgainLater();
    void storedEntries_data();
    void storedEntries();
    void signInEndsAtExpiry();
    void longLifetimeIsScheduled();
    void noSecretInLogs();
    void loopbackRequestsBounded_data();
    void loopbackRequestsBounded();
    void deviceCodeEndsAtItsExpiry_data();
    void deviceCodeEndsAtItsExpiry();
    void deviceCodesShown_data();
    void deviceCodesShown();

private:
    std::unique_ptr<Session> newSession();
    bool signIn(Session *session);
    // Writes entry under the test's key, as an earlier run or another
    // instance would; true once it is written.
    bool writeEntry(const QByteArray &entry);
    QString storeKey() const;

    Hv::Local::IdentityProvider m_api;
    std::unique_ptr<ScriptedProvider> m_provider;
    RedirectingBrowser m_browser;
};

void tst_SessionFaults::initTestCase()
{
    QVERIFY(m_api.start());
    m_api.configureClient();
    QDesktopServices::setUrlHandler(u"http"_s, &m_browser, "openUrl");
}

void tst_SessionFaults::init()
{
    QTest::failOnWarning();
    m_provider = std::make_unique<ScriptedProvider>();
    QVERIFY(m_provider->port() != 0);
    m_browser.reset();
    m_api.clearResponses();
    m_api.setResponse(Hv::Local::profilePath, Hv::Local::ScriptedResponse::json(profile));
    m_api.setResponse(Hv::Local::analyticsPath,
                      Hv::Local::ScriptedResponse::json(R"({"analyticsId":"an-7"})"));
}

void tst_SessionFaults::cleanup()
{
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessToken(QString());
    state->setAccessTokenType(QString());
    HvTest::clearStoredEntry(storeKey());
}

QString tst_SessionFaults::storeKey() const
{
    return m_provider->issuer().toString() + u' ' + QLatin1StringView(clientId);
}

std::unique_ptr<Session> tst_SessionFaults::newSession()
{
    auto session = std::make_unique<Session>();
    session->setIssuer(m_provider->issuer());
    session->setClientId(QLatin1StringView(clientId));
    session->setRedirectUri(QUrl(QLatin1StringView(redirectUri)));
    session->setRemember(false);
    // Without offline_access, a token answer without a refresh token is as
    // asked for.
    session->setScope(u"profile"_s);
    // What waits 30 s and 15 s in an application waits a second here.
    session->d_func()->requests.setTransferTimeout(1s);
    session->d_func()->refreshRetry = 500ms;
    return session;
}

bool tst_SessionFaults::writeEntry(const QByteArray &entry)
{
    bool written = false;
    Hv::SecretStore store(this);
    store.write(storeKey(), entry, [&written](Hv::SecretStore::Outcome) { written = true; });
    return QTest::qWaitFor([&written] { return written; });
}

bool tst_SessionFaults::signIn(Session *session)
{
    session->signIn();
    return QTest::qWaitFor([session] { return session->status() != Session::SigningIn; }, 20s);
}

void tst_SessionFaults::insecureEndpoints_data()
{
    QTest::addColumn<QString>("issuer");
    QTest::addColumn<QString>("tokenEndpoint");
    QTest::addColumn<QString>("authorizationEndpoint");
    QTest::addColumn<QString>("refused");

    // The scripted provider's own address stands for a loopback one.
    const QString here = u"HERE"_s;
    QTest::newRow("an http issuer that is not loopback")
            << u"http://login.example"_s << QString() << QString() << u"http://login.example"_s;
    QTest::newRow("metadata that names an http token endpoint")
            << here << u"http://login.example/token"_s << QString()
            << u"http://login.example/token"_s;
    QTest::newRow("metadata that names an http authorization endpoint")
            << here << QString() << u"http://login.example/authorize"_s
            << u"http://login.example/authorize"_s;
    QTest::newRow("a token endpoint of another scheme")
            << here << u"ftp://login.example/token"_s << QString()
            << u"ftp://login.example/token"_s;
}

// No code, verifier or token goes where it travels in the clear.
void tst_SessionFaults::insecureEndpoints()
{
    QFETCH(QString, issuer);
    QFETCH(QString, tokenEndpoint);
    QFETCH(QString, authorizationEndpoint);
    QFETCH(QString, refused);

    if (!tokenEndpoint.isEmpty())
        m_provider->metadata[u"token_endpoint"_s] = tokenEndpoint;
    if (!authorizationEndpoint.isEmpty())
        m_provider->metadata[u"authorization_endpoint"_s] = authorizationEndpoint;
    std::unique_ptr<Session> session = newSession();
    if (issuer != "HERE"_L1)
        session->setIssuer(QUrl(issuer));
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->status(), Session::Failed);
    QCOMPARE(session->errorString(),
             u"The identity provider's address %1 is not secure: it must use https"_s.arg(refused));
    QCOMPARE(m_browser.opened.size(), 0);
    QCOMPARE(m_provider->tokenRequests.size(), 0u);
}

void tst_SessionFaults::discovery_data()
{
    QTest::addColumn<QString>("issuerPath");
    QTest::addColumn<QStringList>("served");
    QTest::addColumn<QString>("issuerInDocument");
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<QString>("errorString");
    QTest::addColumn<QString>("leftOut");

    const QString authorizationServer = u"/.well-known/oauth-authorization-server"_s;
    const QString openId = u"/.well-known/openid-configuration"_s;
    QTest::newRow("the authorization server's document")
            << QString() << QStringList{ authorizationServer } << QString()
            << QStringList{ authorizationServer } << QString() << QString();
    QTest::newRow("only the OpenID provider's document")
            << QString() << QStringList{ openId } << QString()
            << QStringList{ authorizationServer, openId } << QString() << QString();
    // RFC 8414, section 3.1, puts the well-known path first; OpenID Connect
    // Discovery, section 4.1, appends it.
    QTest::newRow("an issuer with a path")
            << u"/tenant"_s << QStringList{ authorizationServer + "/tenant"_L1 } << QString()
            << QStringList{ authorizationServer + "/tenant"_L1 } << QString() << QString();
    QTest::newRow("an issuer with a path, only the OpenID provider's document")
            << u"/tenant"_s << QStringList{ "/tenant"_L1 + openId } << QString()
            << QStringList{ authorizationServer + "/tenant"_L1, "/tenant"_L1 + openId } << QString()
            << QString();
    QTest::newRow("documents of another issuer")
            << QString() << QStringList{ authorizationServer, openId } << u"http://127.0.0.1:1"_s
            << QStringList{ authorizationServer, openId }
            << u"The identity provider's metadata is another issuer's"_s << QString();
    // RFC 8414, section 3.3: identical, not the same once normalised.
    QTest::newRow("the issuer in capitals")
            << QString() << QStringList{ authorizationServer, openId } << u"CAPITALS"_s
            << QStringList{ authorizationServer, openId }
            << u"The identity provider's metadata is another issuer's"_s << QString();
    QTest::newRow("metadata without a token endpoint")
            << QString() << QStringList{ authorizationServer } << QString()
            << QStringList{ authorizationServer, openId }
            << u"The identity provider names no endpoints for the sign-in"_s << u"token_endpoint"_s;
    QTest::newRow("no document") << QString() << QStringList() << QString()
                                 << QStringList{ authorizationServer, openId }
                                 << u"The identity provider names no endpoints for the sign-in"_s
                                 << QString();
}

// Either document (RFC 8414, section 5), each only where it is the issuer's
// own (section 3.3): otherwise no browser opens and no token is asked for.
void tst_SessionFaults::discovery()
{
    QFETCH(QString, issuerPath);
    QFETCH(QStringList, served);
    QFETCH(QString, issuerInDocument);
    QFETCH(QStringList, asked);
    QFETCH(QString, errorString);
    QFETCH(QString, leftOut);

    QUrl issuer = m_provider->issuer();
    issuer.setPath(issuerPath);
    m_provider->documentPaths = served;
    m_provider->metadata[u"issuer"_s] = issuerInDocument.isEmpty() ? issuer.toString()
            : issuerInDocument == "CAPITALS"_L1                    ? issuer.toString().toUpper()
                                                                   : issuerInDocument;
    m_provider->metadata.remove(leftOut);
    std::unique_ptr<Session> session = newSession();
    session->setIssuer(issuer);
    QVERIFY(signIn(session.get()));
    QCOMPARE(m_provider->paths.filter(u".well-known"_s), asked);
    QCOMPARE(session->errorString(), errorString);
    QCOMPARE(session->status(), errorString.isEmpty() ? Session::SignedIn : Session::Failed);
    QCOMPARE(m_browser.opened.size(), errorString.isEmpty() ? 1 : 0);
    QCOMPARE(m_provider->tokenRequests.size(), errorString.isEmpty() ? 1u : 0u);
}

void tst_SessionFaults::codeExchangeAnswers_data()
{
    QTest::addColumn<ScriptedAnswer>("answer");
    QTest::addColumn<Session::Status>("status");
    QTest::addColumn<QString>("errorString");
    QTest::addColumn<QString>("warning");

    const QString refused = u"The identity provider refused the sign-in"_s;
    const QString unreachable = u"The identity provider cannot be reached"_s;
    QTest::newRow("a bearer token")
            << ScriptedAnswer::tokens("access-1") << Session::SignedIn << QString() << QString();
    QTest::newRow("token_type in another case")
            << ScriptedAnswer::json(R"({"access_token":"access-1","token_type":"bEaReR"})")
            << Session::SignedIn << QString() << QString();
    QTest::newRow("a token of another type")
            << ScriptedAnswer::json(R"({"access_token":"access-1","token_type":"DPoP"})")
            << Session::Failed << refused
            << u"The token endpoint issued a token that is not a bearer token"_s;
    QTest::newRow("no token_type")
            << ScriptedAnswer::json(R"({"access_token":"access-1"})") << Session::Failed << refused
            << u"The token endpoint issued a token that is not a bearer token"_s;
    QTest::newRow("an error of RFC 6749, section 5.2")
            << ScriptedAnswer::json(R"({"error":"invalid_grant"})", 400) << Session::Failed
            << refused << QString();
    QTest::newRow("an error, answered with 200")
            << ScriptedAnswer::json(R"({"error":"invalid_grant","access_token":"access-1"})")
            << Session::Failed << refused << QString();
    QTest::newRow("200 without access_token")
            << ScriptedAnswer::json(R"({"token_type":"Bearer"})") << Session::Failed << refused
            << u"The token endpoint's answer has no access_token"_s;
    QTest::newRow("200 that is not JSON")
            << ScriptedAnswer::json("<html>sign in</html>") << Session::Failed << refused
            << u"The token endpoint's answer is not a JSON object (HTTP 200)"_s;
    QTest::newRow("503") << ScriptedAnswer::json(R"({"error":"temporarily_unavailable"})", 503)
                         << Session::Failed << unreachable << QString();
    ScriptedAnswer huge
            = ScriptedAnswer::json(R"({"access_token":"access-1","token_type":"Bearer","padding":")"
                                   + QByteArray(2 * 1024 * 1024, 'x') + R"("})");
    const QString tooLarge = u"The identity provider's answer is too large to be read"_s;
    QTest::newRow("an answer of 2 MiB") << huge << Session::Failed << tooLarge << QString();
    huge.chunked = true;
    QTest::newRow("an answer of 2 MiB, in chunks")
            << huge << Session::Failed << tooLarge << QString();
    ScriptedAnswer silent;
    silent.silent = true;
    QTest::newRow("no answer, ever") << silent << Session::Failed << unreachable << QString();
    // The transfer timeout starts again with each byte.
    ScriptedAnswer dripping = ScriptedAnswer::tokens("access-1");
    dripping.dripping = true;
    QTest::newRow("an answer that drips, a byte at a time")
            << dripping << Session::Failed << unreachable << QString();
    const QString redirected = u"The identity provider sent the sign-in to another address, "
                               "which is not followed"_s;
    for (int status : { 302, 307, 308 }) {
        ScriptedAnswer redirect{ status, QByteArray(), "ELSEWHERE" };
        QTest::addRow("a %d to another origin", status)
                << redirect << Session::Failed << redirected << QString();
    }
}

// The code exchange's answer is read as RFC 6749, section 5, says, and a
// redirect sends the code and the verifier nowhere else.
void tst_SessionFaults::codeExchangeAnswers()
{
    QFETCH(ScriptedAnswer, answer);
    QFETCH(Session::Status, status);
    QFETCH(QString, errorString);
    QFETCH(QString, warning);

    ScriptedProvider elsewhere;
    if (answer.location == "ELSEWHERE")
        answer.location = elsewhere.url("/token").toEncoded();
    m_provider->tokenAnswers = { answer };
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->status(), status);
    QCOMPARE(session->errorString(), errorString);
    QCOMPARE(AuthenticationState::get()->accessToken(),
             status == Session::SignedIn ? u"access-1"_s : QString());
    QCOMPARE(m_provider->tokenRequests.size(), 1u);
    QCOMPARE(m_provider->tokenRequests.front().queryItemValue(u"code_verifier"_s).size(), 43);
    QCOMPARE(elsewhere.paths, QStringList());
    // The browser's page says how it ended.
    QTRY_COMPARE(m_browser.redirects, 1);
    QCOMPARE(m_browser.lastStatus, 200);
    QVERIFY2(m_browser.lastPage.contains(status == Session::SignedIn ? "The sign-in is done"
                                                                     : "did not succeed"),
             m_browser.lastPage.constData());
}

void tst_SessionFaults::expiresIn_data()
{
    QTest::addColumn<QByteArray>("expiresIn");
    QTest::addColumn<int>("seconds");

    QTest::newRow("a number") << QByteArray("3600") << 3600;
    QTest::newRow("a number in a string") << QByteArray(R"("3600")") << 3600;
    QTest::newRow("none") << QByteArray() << 0;
    QTest::newRow("0") << QByteArray("0") << -1;
    QTest::newRow("negative") << QByteArray("-60") << -1;
    QTest::newRow("not a number") << QByteArray(R"("soon")") << -1;
    QTest::newRow("absurdly large") << QByteArray("1e300") << -1;
    QTest::newRow("null") << QByteArray("null") << -1;
}

// An expires_in that makes no sense is taken as absent, and said.
void tst_SessionFaults::expiresIn()
{
    QFETCH(QByteArray, expiresIn);
    QFETCH(int, seconds);

    QByteArray body = R"({"access_token":"access-1","token_type":"Bearer")";
    if (!expiresIn.isEmpty())
        body += R"(,"expires_in":)" + expiresIn;
    m_provider->tokenAnswers = { ScriptedAnswer::json(body + '}') };
    if (seconds < 0) {
        QTest::ignoreMessage(QtWarningMsg,
                             "The token endpoint's expires_in is not a valid "
                             "lifetime; the token is taken to have none");
    }
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->status(), Session::SignedIn);
    if (seconds > 0) {
        const qint64 left = QDateTime::currentDateTimeUtc().secsTo(session->expiresAt());
        QVERIFY2(left > seconds - 10 && left <= seconds, qPrintable(QString::number(left)));
    } else {
        QVERIFY(!session->expiresAt().isValid());
    }
}

void tst_SessionFaults::refreshAnswers_data()
{
    QTest::addColumn<ScriptedAnswer>("answer");
    QTest::addColumn<bool>("signedOut");
    QTest::addColumn<QString>("warning");

    QTest::newRow("invalid_grant")
            << ScriptedAnswer::json(R"({"error":"invalid_grant"})", 400) << true << QString();
    QTest::newRow("an error, answered with 200")
            << ScriptedAnswer::json(R"({"error":"invalid_grant"})") << true << QString();
    QTest::newRow("200 without access_token")
            << ScriptedAnswer::json(R"({"token_type":"Bearer"})") << true
            << u"The token endpoint's answer has no access_token"_s;
    QTest::newRow("503, then tokens")
            << ScriptedAnswer::json(R"({"error":"temporarily_unavailable"})", 503) << false
            << QString();
    ScriptedAnswer silent;
    silent.silent = true;
    QTest::newRow("no answer, then tokens") << silent << false << QString();
    QTest::newRow("a 307, then tokens")
            << ScriptedAnswer{ 307, QByteArray(), "ELSEWHERE", false, false } << false << QString();
}

// A refusal ends the sign-in; a provider that cannot be reached is asked
// again while the token lasts, and the person stays signed in.
void tst_SessionFaults::refreshAnswers()
{
    QFETCH(ScriptedAnswer, answer);
    QFETCH(bool, signedOut);
    QFETCH(QString, warning);

    ScriptedProvider elsewhere;
    if (answer.location == "ELSEWHERE")
        answer.location = elsewhere.url("/token").toEncoded();
    // A token of 4 s is refreshed at about 2 s.
    m_provider->tokenAnswers = { ScriptedAnswer::tokens("access-1", "refresh-1", 4), answer,
                                 ScriptedAnswer::tokens("access-2", "refresh-2", 3600) };
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->status(), Session::SignedIn);
    const QDateTime firstExpiry = session->expiresAt();
    QSignalSpy statuses(session.get(), &Session::statusChanged);
    QSignalSpy notices(session.get(), &Session::noticeChanged);
    QTRY_VERIFY_WITH_TIMEOUT(m_provider->tokenRequests.size() >= 2, 5s);
    QCOMPARE(m_provider->tokenRequests[1].queryItemValue(u"grant_type"_s), u"refresh_token"_s);
    QCOMPARE(m_provider->tokenRequests[1].queryItemValue(u"refresh_token"_s), u"refresh-1"_s);
    // Before the token expired, at about half its life.
    QVERIFY(QDateTime::currentDateTimeUtc() < firstExpiry);
    if (signedOut) {
        QTRY_COMPARE(session->status(), Session::SignedOut);
        QCOMPARE(session->errorString(),
                 u"You were signed out: the identity provider no longer accepts this sign-in. "
                 "Sign in again."_s);
        QCOMPARE(AuthenticationState::get()->accessToken(), QString());
        QVERIFY(!session->expiresAt().isValid());
        return;
    }
    QTRY_COMPARE(session->notice(), u"The identity provider cannot be reached; trying again"_s);
    QTRY_COMPARE_WITH_TIMEOUT(AuthenticationState::get()->accessToken(), u"access-2"_s, 5s);
    QCOMPARE(session->notice(), QString());
    QCOMPARE(statuses.size(), 0);
    QCOMPARE(m_provider->tokenRequests.back().queryItemValue(u"refresh_token"_s), u"refresh-1"_s);
    QCOMPARE(elsewhere.paths, QStringList());
    QCOMPARE(notices.size(), 2);
}

void tst_SessionFaults::redirectsNotForTheSignIn_data()
{
    QTest::addColumn<Items>("forged");

    QTest::newRow("another state")
            << Items{ { u"code"_s, u"forged"_s }, { u"state"_s, u"another"_s } };
    QTest::newRow("no state") << Items{ { u"code"_s, u"forged"_s } };
    QTest::newRow("access_denied without the state") << Items{ { u"error"_s, u"access_denied"_s } };
    QTest::newRow("access_denied with another state")
            << Items{ { u"error"_s, u"access_denied"_s }, { u"state"_s, u"another"_s } };
}

// Whatever reaches the loopback port without the sign-in's state is told
// so, and the sign-in goes on until its own redirect.
void tst_SessionFaults::redirectsNotForTheSignIn()
{
    QFETCH(Items, forged);

    m_browser.redirectAtOnce = false;
    std::unique_ptr<Session> session = newSession();
    session->signIn();
    QTRY_COMPARE(m_browser.opened.size(), 1);
    m_browser.redirect(forged);
    QTRY_COMPARE(m_browser.redirects, 1);
    QCOMPARE(m_browser.lastStatus, 400);
    QVERIFY(m_browser.lastPage.contains("This is not the answer to this application"));
    QCOMPARE(session->status(), Session::SigningIn);
    QCOMPARE(session->errorString(), QString());
    QCOMPARE(m_provider->tokenRequests.size(), 0u);

    m_browser.redirect(m_browser.answer());
    QTRY_COMPARE(session->status(), Session::SignedIn);
    QCOMPARE(m_provider->tokenRequests.size(), 1u);
    QCOMPARE(m_provider->tokenRequests.front().queryItemValue(u"code"_s), u"code-1"_s);
}

void tst_SessionFaults::authorizationAnswers_data()
{
    QTest::addColumn<bool>("issSupported");
    QTest::addColumn<Items>("items");
    QTest::addColumn<QString>("callbackText");
    QTest::addColumn<Session::Status>("status");
    QTest::addColumn<QString>("errorString");
    QTest::addColumn<QByteArray>("page");

    const QString notFromProvider
            = u"The sign-in's answer did not come from the identity provider"_s;
    const QByteArray failedPage = "The sign-in did not succeed";
    QTest::newRow("iss promised and sent")
            << true << Items{ { u"iss"_s, u"ISSUER"_s } } << QString() << Session::SignedIn
            << QString() << QByteArray("The sign-in is done. You can close this tab.");
    QTest::newRow("iss promised, not sent")
            << true << Items() << QString() << Session::Failed << notFromProvider << failedPage;
    QTest::newRow("iss of another issuer")
            << true << Items{ { u"iss"_s, u"http://127.0.0.1:1"_s } } << QString()
            << Session::Failed << notFromProvider << failedPage;
    // RFC 9207, section 2.4: a simple string comparison.
    QTest::newRow("iss of the issuer, in capitals")
            << true << Items{ { u"iss"_s, u"ISSUER IN CAPITALS"_s } } << QString()
            << Session::Failed << notFromProvider << failedPage;
    QTest::newRow("iss not promised, of another issuer")
            << false << Items{ { u"iss"_s, u"https://login.example"_s } } << QString()
            << Session::Failed << notFromProvider << failedPage;
    QTest::newRow("iss neither promised nor sent")
            << false << Items() << QString() << Session::SignedIn << QString()
            << QByteArray("The sign-in is done. You can close this tab.");
    QTest::newRow("the application's own words")
            << false << Items() << u"Welcome back <3"_s << Session::SignedIn << QString()
            << QByteArray("Welcome back &lt;3");
    QTest::newRow("access_denied")
            << false << Items{ { u"error"_s, u"access_denied"_s }, { QString(), u"code"_s } }
            << QString() << Session::SignedOut << u"Sign-in cancelled"_s
            << QByteArray("The sign-in was cancelled");
    QTest::newRow("another error")
            << false << Items{ { u"error"_s, u"server_error"_s }, { QString(), u"code"_s } }
            << QString() << Session::Failed << u"The identity provider refused the sign-in"_s
            << failedPage;
}

// The redirect that carries the state: checked against the issuer (RFC 9207)
// before its code is exchanged, and answered with a page that says how the
// sign-in ended.
void tst_SessionFaults::authorizationAnswers()
{
    QFETCH(bool, issSupported);
    QFETCH(Items, items);
    QFETCH(QString, callbackText);
    QFETCH(Session::Status, status);
    QFETCH(QString, errorString);
    QFETCH(QByteArray, page);

    if (issSupported)
        m_provider->metadata[u"authorization_response_iss_parameter_supported"_s] = true;
    for (auto &[name, value] : items) {
        if (value == "ISSUER"_L1)
            value = m_provider->issuer().toString();
        else if (value == "ISSUER IN CAPITALS"_L1)
            value = m_provider->issuer().toString().toUpper();
    }
    m_browser.items = items;
    std::unique_ptr<Session> session = newSession();
    session->setCallbackText(callbackText);
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->status(), status);
    QCOMPARE(session->errorString(), errorString);
    QCOMPARE(m_provider->tokenRequests.size(), status == Session::SignedIn ? 1u : 0u);
    QTRY_COMPARE(m_browser.redirects, 1);
    QVERIFY2(m_browser.lastPage.contains(page), m_browser.lastPage.constData());
}

void tst_SessionFaults::promptForOfflineAccess_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("sent");

    QTest::newRow("openid and offline_access")
            << u"openid profile offline_access"_s << QString() << u"consent"_s;
    QTest::newRow("offline_access without openid")
            << u"profile offline_access"_s << QString() << QString();
    QTest::newRow("openid without offline_access") << u"openid profile"_s << QString() << QString();
    QTest::newRow("the application's own prompt")
            << u"openid offline_access"_s << u"login select_account"_s << u"login select_account"_s;
}

// OpenID Connect Core 1.0, section 11: offline access is asked for with
// prompt=consent, unless the application says otherwise.
void tst_SessionFaults::promptForOfflineAccess()
{
    QFETCH(QString, scope);
    QFETCH(QString, prompt);
    QFETCH(QString, sent);

    std::unique_ptr<Session> session = newSession();
    session->setScope(scope);
    session->setPrompt(prompt);
    QVERIFY(signIn(session.get()));
    const QUrlQuery query(m_browser.opened.last());
    QCOMPARE(query.hasQueryItem(u"prompt"_s), !sent.isEmpty());
    QCOMPARE(query.queryItemValue(u"prompt"_s, QUrl::FullyDecoded), sent);
    QCOMPARE(query.queryItemValue(u"scope"_s, QUrl::FullyDecoded), scope);
}

void tst_SessionFaults::offlineAccessNotGranted_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QByteArray>("refreshToken");
    QTest::addColumn<bool>("said");

    QTest::newRow("offline_access, no refresh token")
            << u"profile offline_access"_s << QByteArray() << true;
    QTest::newRow("offline_access, a refresh token")
            << u"profile offline_access"_s << QByteArray("refresh-1") << false;
    QTest::newRow("no offline_access, no refresh token") << u"profile"_s << QByteArray() << false;
}

// A sign-in that asked to last, and will not, says so once.
void tst_SessionFaults::offlineAccessNotGranted()
{
    QFETCH(QString, scope);
    QFETCH(QByteArray, refreshToken);
    QFETCH(bool, said);

    m_provider->tokenAnswers = { ScriptedAnswer::tokens("access-1", refreshToken) };
    if (said) {
        QTest::ignoreMessage(QtWarningMsg,
                             "The identity provider issued no refresh token for "
                             "offline_access: the sign-in ends with its access "
                             "token");
    }
    std::unique_ptr<Session> session = newSession();
    session->setScope(scope);
    QSignalSpy notices(session.get(), &Session::noticeChanged);
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(session->notice(),
             said ? u"You will need to sign in again when this sign-in ends"_s : QString());
    QCOMPARE(notices.size(), said ? 1 : 0);
}

// A sign-out ends a sign-in under way: its port closes, and its redirect,
// should it still come, signs nobody in.
// Over loopback http as over https: the token endpoint's connection is open
// before the browser comes back, and the code exchange goes over it.
void tst_SessionFaults::tokenConnectionOpenedWhilePageShown()
{
    m_browser.redirectAtOnce = false;
    std::unique_ptr<Session> session = newSession();
    session->setAuthorizationUrl(m_provider->url("/authorize"));
    session->setTokenUrl(m_provider->url("/token"));
    session->signIn();
    QTRY_COMPARE(m_browser.opened.size(), 1);
    QTRY_COMPARE(m_provider->connections, 1);
    QCOMPARE(m_provider->paths, QStringList());
    m_browser.redirect(m_browser.answer());
    QTRY_COMPARE(session->status(), Session::SignedIn);
    QCOMPARE(m_provider->paths, QStringList{ u"/token"_s });
    QCOMPARE(m_provider->connections, 1);
}

void tst_SessionFaults::endedDuringSignIn_data()
{
    QTest::addColumn<bool>("signOut");
    QTest::addColumn<bool>("duringDiscovery");

    QTest::newRow("signOut() while the page is shown") << true << false;
    QTest::newRow("cancel() while the page is shown") << false << false;
    QTest::newRow("cancel() while the metadata is on its way") << false << true;
    QTest::newRow("signOut() while the metadata is on its way") << true << true;
}

// A sign-in that was ended signs nobody in, whatever comes after: the
// metadata opens no browser, and the browser's redirect finds the port shut.
void tst_SessionFaults::endedDuringSignIn()
{
    QFETCH(bool, signOut);
    QFETCH(bool, duringDiscovery);
    m_browser.redirectAtOnce = false;
    m_provider->holdMetadata = duringDiscovery;
    std::unique_ptr<Session> session = newSession();
    session->signIn();
    if (duringDiscovery)
        QTRY_VERIFY(!m_provider->paths.filter(u".well-known"_s).isEmpty());
    else
        QTRY_COMPARE(m_browser.opened.size(), 1);
    if (signOut)
        session->signOut();
    else
        session->cancel();
    QCOMPARE(session->status(), Session::SignedOut);

    if (duringDiscovery) {
        m_provider->releaseMetadata();
        // The metadata arrives: it is kept, but the ended sign-in goes no
        // further.
        QTRY_COMPARE(session->tokenUrl(), m_provider->url("/token"));
        QCOMPARE(m_browser.opened.size(), 0);
    } else {
        m_browser.redirect(m_browser.answer());
        QTRY_COMPARE(m_browser.redirects, 1);
        QCOMPARE(m_browser.lastError, QNetworkReply::ConnectionRefusedError);
    }
    QCOMPARE(session->status(), Session::SignedOut);
    QCOMPARE(session->errorString(), QString());
    QCOMPARE(m_provider->tokenRequests.size(), 0u);
    QCOMPARE(AuthenticationState::get()->accessToken(), QString());
}

void tst_SessionFaults::silentProviderRequestsEnd_data()
{
    QTest::addColumn<bool>("metadata");

    QTest::newRow("the metadata") << true;
    QTest::newRow("a revocation") << false;
}

// A provider that takes a request and never answers holds nothing for
// longer than the transfer timeout.
void tst_SessionFaults::silentProviderRequestsEnd()
{
    QFETCH(bool, metadata);
    m_provider->holdMetadata = metadata;
    m_provider->silentRevocation = !metadata;
    std::unique_ptr<Session> session = newSession();
    if (metadata) {
        QVERIFY(signIn(session.get()));
        QCOMPARE(session->status(), Session::Failed);
        QCOMPARE(session->errorString(), u"The identity provider cannot be reached"_s);
        QCOMPARE(m_browser.opened.size(), 0);
    } else {
        QVERIFY(signIn(session.get()));
        QCOMPARE(session->status(), Session::SignedIn);
        session->signOut();
        QTRY_COMPARE(m_provider->revocations.size(), 1u);
        QCOMPARE(session->d_func()->requests.pending(), 1);
    }
    QTRY_COMPARE(session->d_func()->requests.pending(), 0);
}

// The endpoints read from one issuer's metadata are not another's.
void tst_SessionFaults::issuerChangeForgetsEndpoints()
{
    ScriptedProvider second;
    second.tokenAnswers = { ScriptedAnswer::tokens("access-of-the-second") };
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->tokenUrl(), m_provider->url("/token"));

    QSignalSpy tokenUrls(session.get(), &Session::tokenUrlChanged);
    session->setIssuer(second.issuer());
    QCOMPARE(session->tokenUrl(), QUrl());
    QCOMPARE(tokenUrls.size(), 1);
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(session->tokenUrl(), second.url("/token"));
    QVERIFY(m_browser.opened.last().toString().startsWith(second.url("/authorize").toString()));
    QCOMPARE(m_provider->tokenRequests.size(), 1u);
    QCOMPARE(second.tokenRequests.size(), 1u);
    QCOMPARE(AuthenticationState::get()->accessToken(), u"access-of-the-second"_s);
}

// An issuer set while the last one's metadata is on its way: the sign-in
// goes on with the new one, whose page opens and whose tokens are kept.
void tst_SessionFaults::issuerChangedWhileMetadataComes()
{
    ScriptedProvider second;
    second.tokenAnswers = { ScriptedAnswer::tokens("access-of-the-second") };
    m_provider->holdMetadata = true;
    std::unique_ptr<Session> session = newSession();
    session->signIn();
    QTRY_VERIFY(!m_provider->paths.filter(u".well-known"_s).isEmpty());
    session->setIssuer(second.issuer());
    m_provider->releaseMetadata();
    QTRY_COMPARE(session->status(), Session::SignedIn);
    QCOMPARE(m_browser.opened.size(), 1);
    QVERIFY(m_browser.opened.constFirst().toString().startsWith(
            second.url("/authorize").toString()));
    QCOMPARE(m_provider->tokenRequests.size(), 0u);
    QCOMPARE(AuthenticationState::get()->accessToken(), u"access-of-the-second"_s);
    QCOMPARE(session->tokenUrl(), second.url("/token"));
}

// A second sign-in that brings no refresh token ends with its own access
// token: the first sign-in's refresh token never brings that person back.
void tst_SessionFaults::newSignInLetsGoOfTheRefreshToken()
{
    m_provider->tokenAnswers = { ScriptedAnswer::tokens("access-1", "refresh-1", 3600),
                                 ScriptedAnswer::tokens("access-2", QByteArray(), 2) };
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get()));
    QVERIFY(signIn(session.get()));
    QCOMPARE(AuthenticationState::get()->accessToken(), u"access-2"_s);
    QTRY_COMPARE(session->status(), Session::SignedOut);
    QCOMPARE(session->errorString(), u"Your sign-in has ended. Sign in again."_s);
    QCOMPARE(m_provider->tokenRequests.size(), 2u);
    QCOMPARE(AuthenticationState::get()->accessToken(), QString());
}

// A provider that does not rotate answers a refresh without a refresh
// token: the one held serves again (RFC 6749, section 6).
void tst_SessionFaults::refreshTokenKeptWhereNotRotated()
{
    m_provider->tokenAnswers = { ScriptedAnswer::tokens("access-1", "refresh-1", 2),
                                 ScriptedAnswer::tokens("access-2", QByteArray(), 2),
                                 ScriptedAnswer::tokens("access-3", QByteArray(), 3600) };
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get()));
    QTRY_COMPARE(AuthenticationState::get()->accessToken(), u"access-3"_s);
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(m_provider->tokenRequests.size(), 3u);
    QCOMPARE(m_provider->tokenRequests[2].queryItemValue(u"refresh_token"_s), u"refresh-1"_s);
}

void tst_SessionFaults::lateRefreshAnswers_data()
{
    QTest::addColumn<QString>("meanwhile");

    QTest::newRow("signed out") << u"sign out"_s;
    QTest::newRow("signed in again") << u"sign in"_s;
    QTest::newRow("the start's refresh cancelled") << u"cancel"_s;
}

// A refresh's answer that comes after the person signed out, signed in
// anew or cancelled is not taken: nobody is signed back in.
void tst_SessionFaults::lateRefreshAnswers()
{
    QFETCH(QString, meanwhile);

    ScriptedAnswer late = ScriptedAnswer::tokens("access-late", "refresh-late", 3600);
    late.held = true;
    std::unique_ptr<Session> session = newSession();
    if (meanwhile == "cancel"_L1) {
        // The start, with an expired token: the refresh is the sign-in.
        session->setRemember(true);
        QVERIFY(writeEntry(
                entryOf("stored-access", "stored-refresh",
                        QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODate))));
        m_provider->tokenAnswers = { late };
        session->restore();
        QTRY_COMPARE(m_provider->tokenRequests.size(), 1u);
        QCOMPARE(session->status(), Session::SigningIn);
        session->cancel();
        QCOMPARE(session->status(), Session::SignedOut);
    } else {
        m_provider->tokenAnswers = { ScriptedAnswer::tokens("access-1", "refresh-1", 2), late,
                                     ScriptedAnswer::tokens("access-2", QByteArray(), 3600) };
        QVERIFY(signIn(session.get()));
        QTRY_COMPARE(m_provider->tokenRequests.size(), 2u);
        if (meanwhile == "sign out"_L1)
            session->signOut();
        else
            QVERIFY(signIn(session.get()));
    }
    const QString tokenNow = AuthenticationState::get()->accessToken();
    const Session::Status statusNow = session->status();
    m_provider->releaseHeldAnswers();
    QTRY_COMPARE(session->d_func()->requests.pending(), 0);
    QTRY_COMPARE(session->d_func()->secretStore.pending(), 0);
    QCOMPARE(AuthenticationState::get()->accessToken(), tokenNow);
    QCOMPARE(session->status(), statusNow);
    QVERIFY(!storedEntry(storeKey()).contains("refresh-late"));
}

// Offline across the token's expiry: the sign-in ends, and its refresh
// token stays stored, so that the next start signs in without the browser.
void tst_SessionFaults::offlineAcrossTheExpiry()
{
    m_provider->tokenAnswers = {
        ScriptedAnswer::tokens("access-1", "refresh-1", 2),
        ScriptedAnswer::json(R"({"error":"temporarily_unavailable"})", 503),
    };
    {
        std::unique_ptr<Session> session = newSession();
        session->setRemember(true);
        QVERIFY(signIn(session.get()));
        QTRY_COMPARE(session->status(), Session::SignedOut);
        QCOMPARE(session->errorString(), u"Your sign-in has ended. Sign in again."_s);
        QTRY_COMPARE(session->d_func()->secretStore.pending(), 0);
    }
    QVERIFY(storedEntry(storeKey()).contains("refresh-1"));

    m_provider->tokenAnswers = { ScriptedAnswer::tokens("access-2", "refresh-2", 3600) };
    std::unique_ptr<Session> session = newSession();
    session->setRemember(true);
    session->restore();
    QTRY_COMPARE(session->status(), Session::SignedIn);
    QCOMPARE(AuthenticationState::get()->accessToken(), u"access-2"_s);
    QCOMPARE(m_browser.opened.size(), 1);
}

// The application starts offline with an expired token: the start's refresh
// fails in words, and the entry stays for a start with a network.
void tst_SessionFaults::startOfflineWithAnExpiredToken()
{
    const QByteArray entry
            = entryOf("stored-access", "stored-refresh",
                      QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODate));
    QVERIFY(writeEntry(entry));
    m_provider->tokenAnswers
            = { ScriptedAnswer::json(R"({"error":"temporarily_unavailable"})", 503) };
    std::unique_ptr<Session> session = newSession();
    session->setRemember(true);
    session->restore();
    QTRY_COMPARE(session->status(), Session::Failed);
    QCOMPARE(session->errorString(), u"The identity provider cannot be reached"_s);
    QCOMPARE(AuthenticationState::get()->accessToken(), QString());
    QTRY_COMPARE(session->d_func()->secretStore.pending(), 0);
    QCOMPARE(storedEntry(storeKey()), entry);
}

// The refresh lock is held until the new refresh token is in the store, so
// that the next instance reads it there rather than spending the old one;
// then it is let go. A store that is slow to answer (here, stopped) keeps it
// held.
void tst_SessionFaults::refreshLockHeldUntilStored()
{
    ScriptedAnswer refreshed = ScriptedAnswer::tokens("access-2", "refresh-2", 3600);
    refreshed.held = true;
    m_provider->tokenAnswers = { ScriptedAnswer::tokens("access-1", "refresh-1", 2), refreshed };
    std::unique_ptr<Session> session = newSession();
    session->setRemember(true);
    QVERIFY(signIn(session.get()));
    QTRY_VERIFY(storedEntry(storeKey()).contains("refresh-1"));
    // The refresh is asked for: the store stops before its answer comes.
    QTRY_COMPARE(m_provider->tokenRequests.size(), 2u);
    // The process of this test's Secret Service, on its own bus.
    const QDBusReply<uint> store
            = QDBusConnection::sessionBus().interface()->servicePid(u"org.freedesktop.secrets"_s);
    QVERIFY(store.isValid());
    QCOMPARE(::kill(pid_t(store.value()), SIGSTOP), 0);
    auto resume = qScopeGuard([&store] { ::kill(pid_t(store.value()), SIGCONT); });
    m_provider->releaseHeldAnswers();

    QTRY_COMPARE(AuthenticationState::get()->accessToken(), u"access-2"_s);
    const QString lockFile = session->d_func()->refreshLock.fileName();
    QVERIFY(!lockFile.isEmpty());
    // Whether this process could take it; let go at once.
    const auto isFree = [&lockFile] { return QLockFile(lockFile).tryLock(0); };
    QVERIFY(!isFree());
    resume.dismiss();
    ::kill(pid_t(store.value()), SIGCONT);
    QTRY_VERIFY(isFree());
    QVERIFY(storedEntry(storeKey()).contains("refresh-2"));
}

void tst_SessionFaults::revocationOnlyWhereSecure_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<bool>("sent");

    QTest::newRow("on loopback") << QString() << true;
    QTest::newRow("http off loopback") << u"http://login.example/revoke"_s << false;
}

// A sign-out's refresh token goes to the revocation endpoint only where it
// does not travel in the clear.
void tst_SessionFaults::revocationOnlyWhereSecure()
{
    QFETCH(QString, endpoint);
    QFETCH(bool, sent);

    if (!endpoint.isEmpty())
        m_provider->metadata[u"revocation_endpoint"_s] = endpoint;
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get()));
    session->signOut();
    QCOMPARE(session->d_func()->requests.pending(), sent ? 1 : 0);
    QTRY_COMPARE(session->d_func()->requests.pending(), 0);
    QCOMPARE(m_provider->revocations.size(), sent ? 1u : 0u);
}

void tst_SessionFaults::deviceSignInOnlyWhereSecure_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("insecure");

    QTest::newRow("an http device authorization endpoint")
            << u"device_authorization_endpoint"_s << u"http://login.example/device"_s;
    QTest::newRow("an http token endpoint")
            << u"token_endpoint"_s << u"http://login.example/token"_s;
}

// No device code, and no token, travels in the clear.
void tst_SessionFaults::deviceSignInOnlyWhereSecure()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, insecure);

    m_provider->beDeviceProvider(deviceCodeOf());
    m_provider->metadata[endpoint] = insecure;
    std::unique_ptr<Session> session = newSession();
    session->signInOnAnotherDevice();
    QTRY_COMPARE(session->status(), Session::Failed);
    QCOMPARE(
            session->errorString(),
            u"The identity provider's address %1 is not secure: it must use https"_s.arg(insecure));
    QCOMPARE(session->d_func()->requests.pending(), 0);
    QCOMPARE(session->userCode(), QString());
}

// A poll that gets no answer is tried again later (RFC 8628, section 3.5):
// a network blip while the person approves does not end the sign-in.
void tst_SessionFaults::devicePollsThroughABlip()
{
    m_provider->beDeviceProvider(deviceCodeOf());
    m_provider->tokenAnswers
            = { ScriptedAnswer::json(R"({"error":"temporarily_unavailable"})", 503),
                ScriptedAnswer::tokens("access-1") };
    std::unique_ptr<Session> session = newSession();
    session->signInOnAnotherDevice();
    QTRY_COMPARE(m_provider->tokenRequests.size(), 1u);
    QCOMPARE(session->status(), Session::SigningIn);
    QTRY_COMPARE(session->status(), Session::SignedIn);
    QCOMPARE(m_provider->tokenRequests.size(), 2u);
    QCOMPARE(AuthenticationState::get()->accessToken(), u"access-1"_s);
}

// restore() while signed in changes nothing, whatever the store holds: the
// sign-in and its refresh token stay, and the sign-out revokes it.
void tst_SessionFaults::restoreLeavesCurrentSignIn()
{
    std::unique_ptr<Session> session = newSession();
    session->setRemember(true);
    QVERIFY(signIn(session.get()));
    QTRY_VERIFY(!storedEntry(storeKey()).isEmpty());
    // The expiry is kept in UTC, so that it reads the same in any time zone.
    QVERIFY(QJsonDocument::fromJson(storedEntry(storeKey()))
                    .object()
                    .value(u"expiresAt"_s)
                    .toString()
                    .endsWith(u'Z'));
    // Another entry takes its place, as another sign-in would write it.
    QVERIFY(writeEntry(
            entryOf("stored-access", "stored-refresh",
                    QDateTime::currentDateTimeUtc().addSecs(600).toString(Qt::ISODate))));
    QSignalSpy statuses(session.get(), &Session::statusChanged);
    session->restore();
    QTRY_COMPARE(session->d_func()->secretStore.pending(), 0);
    QCOMPARE(statuses.size(), 0);
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(AuthenticationState::get()->accessToken(), u"access-1"_s);

    session->signOut();
    QCOMPARE(session->status(), Session::SignedOut);
    QVERIFY(!session->expiresAt().isValid());
    QTRY_COMPARE(m_provider->revocations.size(), 1u);
    QCOMPARE(m_provider->revocations.front().queryItemValue(u"token"_s), u"refresh-1"_s);
    QCOMPARE(m_provider->revocations.front().queryItemValue(u"token_type_hint"_s),
             u"refresh_token"_s);
}

// A sign-in begun while the stored one is being read is the one that
// counts: the stored tokens never reach the application.
void tst_SessionFaults::signInBeatsLateRestore()
{
    QVERIFY(writeEntry(
            entryOf("stored-access", "stored-refresh",
                    QDateTime::currentDateTimeUtc().addSecs(600).toString(Qt::ISODate))));

    QStringList handedOver;
    connect(AuthenticationState::get(), &AuthenticationState::accessTokenChanged, this,
            [&handedOver] { handedOver.append(AuthenticationState::get()->accessToken()); });
    std::unique_ptr<Session> session = newSession();
    session->setRemember(true);
    session->restore();
    QCOMPARE(session->status(), Session::Restoring);
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->status(), Session::SignedIn);
    QTRY_COMPARE(session->d_func()->secretStore.pending(), 0);
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(handedOver, QStringList{ u"access-1"_s });
    QCOMPARE(QJsonDocument::fromJson(storedEntry(storeKey()))
                     .object()
                     .value(u"refreshToken"_s)
                     .toString(),
             u"refresh-1"_s);
    disconnect(AuthenticationState::get(), nullptr, this, nullptr);
}

// With remember off, the Session neither writes the sign-in nor reads one
// that is stored.
void tst_SessionFaults::rememberFalseKeepsNothing()
{
    std::unique_ptr<Session> session = newSession();
    QVERIFY(!session->remember());
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->status(), Session::SignedIn);
    QTRY_COMPARE(session->d_func()->secretStore.pending(), 0);
    QCOMPARE(storedEntry(storeKey()), QByteArray());

    const QByteArray stored
            = entryOf("stored-access", "stored-refresh",
                      QDateTime::currentDateTimeUtc().addSecs(600).toString(Qt::ISODate));
    QVERIFY(writeEntry(stored));
    std::unique_ptr<Session> next = newSession();
    QSignalSpy statuses(next.get(), &Session::statusChanged);
    next->restore();
    QCOMPARE(next->d_func()->secretStore.pending(), 0);
    QCOMPARE(statuses.size(), 0);
    QCOMPARE(next->status(), Session::SignedOut);
    // Signing out of the first sign-in leaves the entry alone too.
    session->signOut();
    QTRY_COMPARE(m_provider->revocations.size(), 1u);
    QCOMPARE(session->d_func()->secretStore.pending(), 0);
    QCOMPARE(storedEntry(storeKey()), stored);
}

// The lead time set while signed in applies to the refresh already planned.
void tst_SessionFaults::refreshLeadTimeMovesRefresh()
{
    QCOMPARE(Session().refreshLeadTime(), 60);
    m_provider->tokenAnswers = { ScriptedAnswer::tokens("access-1", "refresh-1", 6),
                                 ScriptedAnswer::tokens("access-2", "refresh-2") };
    std::unique_ptr<Session> session = newSession();
    session->setScope(u"profile offline_access"_s);
    session->setRefreshLeadTime(0);
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->status(), Session::SignedIn);
    const QDateTime expiresAt = session->expiresAt();
    // At most half of what is left: about 3 s before the end, not at it.
    session->setRefreshLeadTime(60);
    QTRY_COMPARE_WITH_TIMEOUT(m_provider->tokenRequests.size(), 2u, 8s);
    QVERIFY2(QDateTime::currentDateTimeUtc().msecsTo(expiresAt) > 1500,
             qPrintable(u"refreshed %1 ms before the end"_s.arg(
                     QDateTime::currentDateTimeUtc().msecsTo(expiresAt))));
    QTRY_COMPARE(AuthenticationState::get()->accessToken(), u"access-2"_s);
}

// A profile that the API refuses gets one refresh: again, for a later token,
// once a profile has come in between.
void tst_SessionFaults::profileRefusedAgainLater()
{
    const Hv::Local::ScriptedResponse refusal
            = Hv::Local::ScriptedResponse::json(R"({"error":"invalid_token"})", 401);
    for (const QByteArray token : { "access-1", "access-3" })
        m_api.setResponse(Hv::Local::profilePath, token, refusal);
    const QRegularExpression warning(u"^Failed to retrieve user profile information, reply error: "
                                     "QNetworkReply::AuthenticationRequiredError"_s);
    QTest::ignoreMessage(QtWarningMsg, warning);
    QTest::ignoreMessage(QtWarningMsg, warning);
    // The second token is short-lived: its refresh brings the third.
    m_provider->tokenAnswers = { ScriptedAnswer::tokens("access-1", "refresh-1"),
                                 ScriptedAnswer::tokens("access-2", "refresh-2", 4),
                                 ScriptedAnswer::tokens("access-3", "refresh-3"),
                                 ScriptedAnswer::tokens("access-4", "refresh-4") };
    std::unique_ptr<Session> session = newSession();
    session->setScope(u"profile offline_access"_s);
    QVERIFY(signIn(session.get()));
    QTRY_COMPARE_WITH_TIMEOUT(AuthenticationState::get()->accessToken(), u"access-4"_s, 10s);
    QTRY_VERIFY(!AuthenticationState::get()->userId().isEmpty());
    QCOMPARE(m_provider->tokenRequests.size(), 4u);
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(session->errorString(), QString());
}

void tst_SessionFaults::storedEntries_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<Session::Status>("status");
    QTest::addColumn<QString>("errorString");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("entryStays");

    const QDateTime now = QDateTime::currentDateTimeUtc();
    QTest::newRow("nothing stored")
            << QByteArray() << Session::SignedOut << QString() << QString() << false;
    QTest::newRow("life left, in UTC")
            << entryOf("stored-access", "", now.addSecs(600).toString(Qt::ISODateWithMs))
            << Session::SignedIn << QString() << QString() << true;
    // An hour ago in UTC, written with an offset of five hours: expired,
    // whatever the time zone of this machine.
    QTest::newRow("expired, with an offset")
            << entryOf("stored-access", "",
                       now.addSecs(-3600).toOffsetFromUtc(5 * 3600).toString(Qt::ISODate))
            << Session::SignedOut << u"Your sign-in has ended. Sign in again."_s << QString()
            << false;
    QTest::newRow("not JSON")
            << QByteArray("garbage") << Session::SignedOut << QString()
            << u"The stored sign-in could not be read, and was removed. Sign in again."_s << false;
    QTest::newRow("JSON of something else")
            << QByteArray(R"({"user":"ada"})") << Session::SignedOut << QString()
            << u"The stored sign-in could not be read, and was removed. Sign in again."_s << false;
}

// What restore() makes of the store, and an entry that cannot serve again
// goes.
void tst_SessionFaults::storedEntries()
{
    QFETCH(QByteArray, entry);
    QFETCH(Session::Status, status);
    QFETCH(QString, errorString);
    QFETCH(QString, notice);
    QFETCH(bool, entryStays);

    std::unique_ptr<Session> session = newSession();
    session->setRemember(true);
    if (!entry.isEmpty()) {
        // As an earlier run, or an earlier version, wrote it.
        QVERIFY(writeEntry(entry));
        QCOMPARE(storedEntry(storeKey()), entry);
    }
    QSignalSpy statuses(session.get(), &Session::statusChanged);
    QSignalSpy notices(session.get(), &Session::noticeChanged);
    QSignalSpy errors(session.get(), &Session::errorStringChanged);
    session->restore();
    if (status == Session::SignedIn)
        QTRY_COMPARE(session->status(), Session::SignedIn);
    else if (!notice.isEmpty())
        QTRY_COMPARE(notices.size(), 1);
    else if (!errorString.isEmpty())
        QTRY_COMPARE(errors.size(), 1);
    QTRY_VERIFY(session->status() != Session::Restoring);
    QTRY_COMPARE(session->d_func()->secretStore.pending(), 0);
    QCOMPARE(session->status(), status);
    // Restoring while the store is read, never SigningIn on the way.
    QCOMPARE(statuses.size(), 2);
    QCOMPARE(statuses[0][0].value<Session::Status>(), Session::Restoring);
    QCOMPARE(statuses[1][0].value<Session::Status>(), status);
    QCOMPARE(session->errorString(), errorString);
    QCOMPARE(session->notice(), notice);
    QTRY_COMPARE(storedEntry(storeKey()).isEmpty(), !entryStays);
    QCOMPARE(m_browser.opened.size(), 0);
    QCOMPARE(m_provider->tokenRequests.size(), 0u);
}

// A sign-in that nothing can renew ends with its token.
void tst_SessionFaults::signInEndsAtExpiry()
{
    m_provider->tokenAnswers = { ScriptedAnswer::tokens("access-1", QByteArray(), 2) };
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->status(), Session::SignedIn);
    const QDateTime expiry = session->expiresAt();
    QTRY_COMPARE_WITH_TIMEOUT(session->status(), Session::SignedOut, 5s);
    QVERIFY(QDateTime::currentDateTimeUtc() >= expiry);
    QCOMPARE(session->errorString(), u"Your sign-in has ended. Sign in again."_s);
    QCOMPARE(AuthenticationState::get()->accessToken(), QString());
    QCOMPARE(AuthenticationState::get()->userId(), QString());
}

// QTimer takes no wait beyond about 24.8 days: a longer one goes in steps.
void tst_SessionFaults::longLifetimeIsScheduled()
{
    m_provider->tokenAnswers = { ScriptedAnswer::tokens("access-1", "refresh-1", 90 * 24 * 3600) };
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get()));
    const QTimer &timer = session->d_func()->timer;
    QVERIFY(timer.isActive());
    QCOMPARE(timer.interval(), 24 * 3600 * 1000);
    const QDateTime refreshAt = session->d_func()->refreshAt;
    QVERIFY(refreshAt < session->expiresAt());
    // 60 s ahead, and up to 10 s of spread.
    QVERIFY(refreshAt > session->expiresAt().addSecs(-71));
}

// Nothing that the provider or the browser sends reaches a log: not a
// malformed token answer, not a redirect to another path with its code.
void tst_SessionFaults::noSecretInLogs()
{
    static QStringList messages;
    messages.clear();
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
                messages.append(message);
                previous(type, context, message);
            });
    auto restoreHandler = qScopeGuard([] { qInstallMessageHandler(previous); });

    m_provider->tokenAnswers = { ScriptedAnswer::json(
            R"({"access_token":"secret-access","refresh_token":"secret-refresh",)"
            R"("token_type":"Bearer","expires_in":)") };
    QTest::ignoreMessage(QtWarningMsg,
                         "The token endpoint's answer is not a JSON object (HTTP 200)");
    m_browser.redirectAtOnce = false;
    std::unique_ptr<Session> session = newSession();
    session->signIn();
    QTRY_COMPARE(m_browser.opened.size(), 1);
    QUrl wrongPath = m_browser.callback();
    wrongPath.setPath(u"/another/path"_s);
    wrongPath.setQuery(u"code=secret-code&state="_s + m_browser.state());
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    std::unique_ptr<QNetworkReply> stray(manager.get(QNetworkRequest(wrongPath)));
    QTRY_VERIFY(stray->isFinished());
    QCOMPARE(stray->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    m_browser.redirect(m_browser.answer());
    QTRY_COMPARE(session->status(), Session::Failed);
    for (const QString &message : std::as_const(messages)) {
        for (const char *secret : { "secret-access", "secret-refresh", "secret-code", "code-1" })
            QVERIFY2(!message.contains(QLatin1StringView(secret)), qPrintable(message));
        QVERIFY2(!message.contains(m_browser.state()), qPrintable(message));
    }
}

HV_TEST_GUILESS_MAIN(tst_SessionFaults)

void tst_SessionFaults::loopbackRequestsBounded_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");

    QTest::newRow("a request line of 200 KB")
            << "GET /callback?filler=" + QByteArray(200 * 1024, 'a') + " HTTP/1.1\r\n"
            << "HTTP/1.1 414 URI Too Long"_ba;
    QByteArray fields = "GET /callback HTTP/1.1\r\n"_ba;
    for (int i = 0; i < 2000; ++i)
        fields += "X-Filler: " + QByteArray(100, 'a') + "\r\n";
    QTest::newRow("header fields of 200 KB")
            << fields << "HTTP/1.1 431 Request Header Fields Too Large"_ba;
    QTest::newRow("a request that asks for the connection to close")
            << "GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"_ba
            << "HTTP/1.1 404 Not Found"_ba;
}

// Any local user reaches the loopback port: a request whose line or header
// does not end is answered and closed before it grows the application
// (RFC 9112, section 3), and the sign-in goes on.
void tst_SessionFaults::loopbackRequestsBounded()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);

    m_browser.redirectAtOnce = false;
    std::unique_ptr<Session> session = newSession();
    session->signIn();
    QTRY_COMPARE(m_browser.opened.size(), 1);
    const QUrl loopback(QUrlQuery(m_browser.opened.constFirst())
                                .queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded));
    QTcpSocket client;
    QByteArray answer;
    connect(&client, &QTcpSocket::readyRead, this,
            [&client, &answer] { answer += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, quint16(loopback.port()));
    QVERIFY(client.waitForConnected());
    client.write(request);
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(answer.startsWith(QByteArray(statusLine + "\r\n")), answer.left(200).constData());

    m_browser.redirect(m_browser.answer());
    QTRY_COMPARE(session->status(), Session::SignedIn);
}

void tst_SessionFaults::deviceCodeEndsAtItsExpiry_data()
{
    QTest::addColumn<int>("expiresIn");
    QTest::addColumn<int>("interval");
    QTest::addColumn<ScriptedAnswer>("pollAnswer");

    // The next poll would be 6 s on, the code's end 1 s.
    QTest::newRow("after slow_down")
            << 2 << 1 << ScriptedAnswer::json(R"({"error":"slow_down"})", 400);
    // The back-off after an answer of 503 would be 8 s, the code's end 1 s.
    QTest::newRow("while backing off")
            << 5 << 4 << ScriptedAnswer::json(R"({"error":"temporarily_unavailable"})", 503);
}

// A sign-in on another device ends when its code does, whenever the next
// poll would have been (RFC 8628, section 3.5).
void tst_SessionFaults::deviceCodeEndsAtItsExpiry()
{
    QFETCH(int, expiresIn);
    QFETCH(int, interval);
    QFETCH(ScriptedAnswer, pollAnswer);

    m_provider->beDeviceProvider(deviceCodeOf(expiresIn, interval));
    m_provider->tokenAnswers = { pollAnswer };
    std::unique_ptr<Session> session = newSession();
    session->signInOnAnotherDevice();
    QTRY_COMPARE(session->userCode(), u"WDJB-MJHT"_s);
    QTRY_COMPARE_WITH_TIMEOUT(m_provider->tokenRequests.size(), size_t(1), 10s);
    // Within QTRY's 5 s, where the next poll is later still.
    QTRY_COMPARE(session->status(), Session::SignedOut);
    QCOMPARE(session->errorString(),
             u"The code has expired before anyone used it. Start the sign-in again."_s);
    QCOMPARE(session->userCode(), QString());
    QCOMPARE(m_provider->tokenRequests.size(), size_t(1));
}

void tst_SessionFaults::deviceCodesShown_data()
{
    QTest::addColumn<QString>("userCode");
    QTest::addColumn<QString>("verificationUri");
    QTest::addColumn<bool>("shown");

    const QString page = u"https://provider.example/device"_s;
    QTest::newRow("a short code") << u"WDJB-MJHT"_s << page << true;
    QTest::newRow("a code in another script") << u"ЖДЮБ-МЙХТ"_s << page << true;
    QTest::newRow("a right-to-left override, which reverses what follows")
            << u"WDJB-\u202ETHJM"_s << page << false;
    QTest::newRow("a line break") << u"WDJB\nMJHT"_s << page << false;
    QTest::newRow("a control character") << u"WDJB\u0007MJHT"_s << page << false;
    QTest::newRow("10 KB") << QString(10 * 1024, u'W') << page << false;
    QTest::newRow("a plain http page on loopback")
            << u"WDJB-MJHT"_s << u"http://127.0.0.1:8410/device"_s << true;
    QTest::newRow("a plain http page elsewhere")
            << u"WDJB-MJHT"_s << u"http://provider.example/device"_s << false;
}

// What a person reads off the screen and types, or opens, is what the
// provider meant: a code that cannot be shown as it is, or a page at an
// address that may be changed on the way, ends the sign-in.
void tst_SessionFaults::deviceCodesShown()
{
    QFETCH(QString, userCode);
    QFETCH(QString, verificationUri);
    QFETCH(bool, shown);

    m_provider->beDeviceProvider(deviceCodeOf(600, 5, userCode, verificationUri));
    if (!shown) {
        QTest::ignoreMessage(QtWarningMsg,
                             "The device authorization endpoint gave no usable code (HTTP 200)");
    }
    std::unique_ptr<Session> session = newSession();
    session->signInOnAnotherDevice();
    if (shown) {
        QTRY_COMPARE(session->userCode(), userCode);
        QCOMPARE(session->verificationUri(), QUrl(verificationUri));
        session->cancel();
    } else {
        QTRY_COMPARE(session->status(), Session::Failed);
        QCOMPARE(session->errorString(), u"The identity provider refused the sign-in"_s);
        QCOMPARE(session->userCode(), QString());
    }
    QCOMPARE(m_provider->tokenRequests.size(), size_t(0));
}

#include "tst_sessionfaults.moc"
