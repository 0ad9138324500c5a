// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The Session against a standard OpenID Provider that nobody here wrote
// (provider.mjs: the npm package oidc-provider), configured by its issuer
// alone: Chromium, driven through WebDriver, is the browser that the
// session opens, and the secret store is a real Secret Service.

#include "session_p.h"

#include <HVAuthentication/authenticationstate.h>
#include <HVAuthenticationSession/session.h>

#include "identityprovider.h"
#include "outboundguard.h"
#include "refreshgrant.h"
#include "storedentry.h"

#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qprocess.h>
#include <QtCore/qtemporarydir.h>
#include <QtCore/qurlquery.h>
#include <QtGui/qdesktopservices.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Hv::AuthenticationState;
using Hv::Session;

namespace {

constexpr auto clientId = "openid-test";
constexpr auto redirectUri = "http://127.0.0.1/openid-test/callback";
constexpr int accessTokenSeconds = 6;

const QByteArray profile = R"({"userId": "u-ada", "userName": "ada", "firstName": "Ada"})";

// The desktop's browser: each URL the session opens goes to Chromium, which
// signs ada in on the provider's development pages and consents.
class Browser : public QObject
{
    Q_OBJECT

public:
    ~Browser() override
    {
        for (QProcess *chromium : findChildren<QProcess *>())
            chromium->waitForFinished(60000);
    }

    QList<QUrl> opened;

    // The phone of a sign-in on another device: it confirms the code, then
    // signs ada in and consents.
    void openDevicePage(const QUrl &url)
    {
        open(url,
             QJsonArray{ QJsonObject{ { u"consent"_s, true } },
                         QJsonObject{ { u"login"_s, u"ada"_s } },
                         QJsonObject{ { u"consent"_s, true } } });
    }

public Q_SLOTS:
    void openUrl(const QUrl &url)
    {
        open(url,
             QJsonArray{ QJsonObject{ { u"login"_s, u"ada"_s } },
                         QJsonObject{ { u"consent"_s, true } } });
    }

private:
    void open(const QUrl &url, const QJsonArray &steps)
    {
        opened.append(url);
        m_plans.append(steps);
        QFile plan(m_reports.filePath(u"plan.json"_s));
        if (plan.open(QIODevice::WriteOnly))
            plan.write(QJsonDocument(m_plans).toJson());
        plan.close();
        auto *chromium = new QProcess(this);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"HV_BROWSER_PLAN"_s, plan.fileName());
        environment.insert(u"HV_BROWSER_REPORTS"_s, m_reports.path());
        chromium->setProcessEnvironment(environment);
        chromium->setProcessChannelMode(QProcess::ForwardedChannels);
        chromium->start(QStringLiteral(HV_PYTHON),
                        { QStringLiteral(HV_BROWSER_SCRIPT), url.toString(QUrl::FullyEncoded) });
    }

    QTemporaryDir m_reports;
    QJsonArray m_plans;
};

} // namespace

class tst_OpenIdProvider : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void signInRefreshRestoreSignOut();
    void signInWithoutOfflineAccessEnds();
    void personWithoutIdentityApi();
    void signInOnAnotherDeviceAndRefresh();

private:
    std::unique_ptr<Session> newSession(const QString &scope);
    bool signIn(Session *session);
    qsizetype events(const QString &text) const;
    QString storeKey() const { return m_issuer.toString() + u' ' + QLatin1StringView(clientId); }

    QProcess m_provider;
    QUrl m_issuer;
    QStringList m_events;
    Hv::Local::IdentityProvider m_api;
    Browser m_browser;
};

void tst_OpenIdProvider::initTestCase()
{
    m_provider.setWorkingDirectory(QStringLiteral(HV_OPENID_PROVIDER_DIR));
    m_provider.setProcessChannelMode(QProcess::SeparateChannels);
    // Node.js warns that its version is not the package's favourite.
    m_provider.setStandardErrorFile(QProcess::nullDevice());
    connect(&m_provider, &QProcess::readyReadStandardOutput, this, [this] {
        while (m_provider.canReadLine()) {
            const QString line = QString::fromUtf8(m_provider.readLine().trimmed());
            if (line.startsWith("issuer "_L1))
                m_issuer = QUrl(line.mid(7));
            else
                m_events.append(line);
        }
    });
    m_provider.start(QStringLiteral(HV_NODE),
                     { u"provider.mjs"_s, QLatin1StringView(clientId),
                       QLatin1StringView(redirectUri), QString::number(accessTokenSeconds) });
    QVERIFY2(m_provider.waitForStarted(), qPrintable(m_provider.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(m_issuer.isValid(), 20s);

    // The profile comes from the local identity service, for any token.
    QVERIFY(m_api.start());
    m_api.configureClient();
    m_api.setResponse(Hv::Local::profilePath, Hv::Local::ScriptedResponse::json(profile));
    m_api.setResponse(Hv::Local::analyticsPath,
                      Hv::Local::ScriptedResponse::json(R"({"analyticsId":"an-1"})"));
    QDesktopServices::setUrlHandler(u"http"_s, &m_browser, "openUrl");
}

void tst_OpenIdProvider::init()
{
    QTest::failOnWarning();
    m_events.clear();
}

void tst_OpenIdProvider::cleanupTestCase()
{
    HvTest::clearStoredEntry(storeKey());
    m_provider.kill();
    m_provider.waitForFinished();
}

std::unique_ptr<Session> tst_OpenIdProvider::newSession(const QString &scope)
{
    // The issuer alone: its discovery document names the rest.
    auto session = std::make_unique<Session>();
    session->setIssuer(m_issuer);
    session->setClientId(QLatin1StringView(clientId));
    session->setRedirectUri(QUrl(QLatin1StringView(redirectUri)));
    session->setScope(scope);
    return session;
}

bool tst_OpenIdProvider::signIn(Session *session)
{
    session->signIn();
    return QTest::qWaitFor([session] { return session->status() != Session::SigningIn; }, 60s);
}

qsizetype tst_OpenIdProvider::events(const QString &text) const
{
    return std::count_if(m_events.cbegin(), m_events.cend(),
                         [&text](const QString &event) { return event.startsWith(text); });
}

// With offline_access, a person stays signed in across token expiries and
// starts, and the sign-out revokes the grant.
void tst_OpenIdProvider::signInRefreshRestoreSignOut()
{
    AuthenticationState *state = AuthenticationState::get();
    {
        std::unique_ptr<Session> session = newSession(u"openid profile email offline_access"_s);
        QVERIFY(signIn(session.get()));
        QCOMPARE(session->errorString(), QString());
        QCOMPARE(session->status(), Session::SignedIn);
        QCOMPARE(session->notice(), QString());
        QTRY_COMPARE(state->userId(), u"u-ada"_s);
        // OpenID Connect Core 1.0, section 11: offline access needs
        // prompt=consent; without it the provider drops offline_access.
        QCOMPARE(QUrlQuery(m_browser.opened.last()).queryItemValue(u"prompt"_s), u"consent"_s);
        QCOMPARE(events(u"authorization request with prompt=consent, with a nonce"_s), 1);
        // The person, from the ES256 ID token and UserInfo.
        QTRY_COMPARE(session->name(), u"Ada Lovelace"_s);
        QCOMPARE(session->subject(), u"ada"_s);
        QCOMPARE(session->email(), u"ada@example.org"_s);
        QVERIFY(session->emailVerified());
        QCOMPARE(session->picture(), QUrl(u"https://pictures.example/ada.png"_s));
        QCOMPARE(events(u"key set asked for"_s), 1);
        QCOMPARE(events(u"token issued for authorization_code, with a refresh token"_s), 1);
        // The issuer alone, through its OpenID Connect Discovery document.
        QCOMPARE(m_events.filter(u"metadata asked for"_s),
                 QStringList({ u"metadata asked for at /.well-known/oauth-authorization-server"_s,
                               u"metadata asked for at /.well-known/openid-configuration"_s }));
        QCOMPARE(session->tokenUrl().host(), m_issuer.host());

        // Refreshed before each expiry; the provider rotates the refresh
        // token of a public client on every use (its default, as RFC 9700,
        // section 4.14.2, recommends).
        const QString firstToken = state->accessToken();
        QSignalSpy statuses(session.get(), &Session::statusChanged);
        QTRY_VERIFY_WITH_TIMEOUT(events(u"token issued for refresh_token"_s) >= 2,
                                 std::chrono::seconds(3 * accessTokenSeconds));
        QVERIFY(state->accessToken() != firstToken);
        QCOMPARE(statuses.size(), 0);
        QCOMPARE(state->userId(), u"u-ada"_s);
        QCOMPARE(events(u"token refused"_s), 0);
        QTRY_VERIFY(!HvTest::storedEntry(storeKey()).isEmpty());
        // Between refreshes, so that no request of this session's is
        // answered after the next one starts.
        const Hv::SessionPrivate *d = session->d_func();
        QTRY_VERIFY(!d->refreshing && d->requests.pending() == 0 && d->secretStore.pending() == 0);
    }

    // The next start comes back without the browser.
    delete AuthenticationState::get();
    state = AuthenticationState::get();
    std::unique_ptr<Session> session = newSession(u"openid profile email offline_access"_s);
    const qsizetype eventsBefore = m_events.size();
    session->restore();
    QTRY_COMPARE(session->status(), Session::SignedIn);
    // Shown from the stored sign-in, before any request to the provider.
    QCOMPARE(session->name(), u"Ada Lovelace"_s);
    QCOMPARE(session->email(), u"ada@example.org"_s);
    QCOMPARE(m_events.size(), eventsBefore);
    QTRY_COMPARE(state->userId(), u"u-ada"_s);
    QCOMPARE(m_browser.opened.size(), 1);

    const QString refreshToken = session->d_func()->refreshToken;
    QVERIFY(!refreshToken.isEmpty());
    session->signOut();
    QCOMPARE(session->status(), Session::SignedOut);
    QTRY_COMPARE(events(u"grant revoked"_s), 1);
    QTRY_COMPARE(HvTest::storedEntry(storeKey()), QByteArray());

    // The provider no longer takes the refresh token.
    const HvTest::RefreshAnswer revoked = HvTest::sendRefreshGrant(
            session->tokenUrl(), QLatin1StringView(clientId), refreshToken);
    QCOMPARE(revoked.status, 400);
    QVERIFY(revoked.body.contains("invalid_grant"));
}

// Without offline_access there is no refresh token: the sign-in ends with
// its access token, and says so.
void tst_OpenIdProvider::signInWithoutOfflineAccessEnds()
{
    std::unique_ptr<Session> session = newSession(u"openid profile"_s);
    session->setRemember(false);
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(events(u"token issued for authorization_code, with a refresh token"_s), 0);
    QCOMPARE(events(u"token issued for authorization_code"_s), 1);
    const QDateTime expiry = session->expiresAt();
    QVERIFY(expiry.isValid());
    QTRY_COMPARE_WITH_TIMEOUT(session->status(), Session::SignedOut,
                              std::chrono::seconds(2 * accessTokenSeconds));
    QVERIFY(QDateTime::currentDateTimeUtc() >= expiry);
    QCOMPARE(session->errorString(), u"Your sign-in has ended. Sign in again."_s);
    QCOMPARE(AuthenticationState::get()->accessToken(), QString());
    QCOMPARE(events(u"token issued for refresh_token"_s), 0);
}

// An application with no identity REST API of its own, configured by the
// issuer and the client id alone: who is signed in comes from the ID token
// and UserInfo, and nothing goes to an identity API host.
void tst_OpenIdProvider::personWithoutIdentityApi()
{
    std::unique_ptr<Session> session = newSession(u"openid profile email"_s);
    session->setRemember(false);
    session->setUseIdentityApi(false);
    m_api.clearRecords();
    QVERIFY(signIn(session.get()));
    QCOMPARE(session->errorString(), QString());
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(session->subject(), u"ada"_s);
    QTRY_COMPARE(session->name(), u"Ada Lovelace"_s);
    QCOMPARE(session->claims().value(u"email"_s), u"ada@example.org"_s);
    QCOMPARE(session->claims().value(u"iss"_s), m_issuer.toString());
    QCOMPARE(events(u"userinfo asked for"_s), 1);
    QVERIFY(!AuthenticationState::get()->accessToken().isEmpty());
    QCOMPARE(AuthenticationState::get()->userId(), QString());
    QCOMPARE(m_api.requests().size(), 0);
    session->signOut();
    QCOMPARE(session->name(), QString());
}

// The device authorization grant (RFC 8628) against the standard provider:
// the phone confirms the code, signs ada in and consents; the session is
// then signed in, and refreshes as after any sign-in.
void tst_OpenIdProvider::signInOnAnotherDeviceAndRefresh()
{
    AuthenticationState *state = AuthenticationState::get();
    std::unique_ptr<Session> session = newSession(u"openid profile offline_access"_s);
    session->setRemember(false);
    session->signInOnAnotherDevice();
    QTRY_VERIFY_WITH_TIMEOUT(!session->userCode().isEmpty(), 20s);
    QVERIFY(session->verificationUriComplete().toString().contains(session->userCode()));
    m_browser.openDevicePage(session->verificationUriComplete());
    QTRY_COMPARE_WITH_TIMEOUT(session->status(), Session::SignedIn, 60s);
    QCOMPARE(session->errorString(), QString());
    QTRY_COMPARE(state->userId(), u"u-ada"_s);
    QCOMPARE(events(u"token issued for urn:ietf:params:oauth:grant-type:device_code"_s), 1);
    const QString firstToken = state->accessToken();
    QTRY_VERIFY_WITH_TIMEOUT(events(u"token issued for refresh_token"_s) >= 1,
                             std::chrono::seconds(3 * accessTokenSeconds));
    QTRY_VERIFY(state->accessToken() != firstToken);
    QCOMPARE(session->status(), Session::SignedIn);
    session->signOut();
    QTRY_COMPARE(events(u"grant revoked"_s), 1);
}

HV_TEST_GUILESS_MAIN(tst_OpenIdProvider)

#include "tst_openidprovider.moc"
