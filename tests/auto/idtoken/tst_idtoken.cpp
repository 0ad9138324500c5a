// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Who is signed in with an OpenID provider: the Session checks the ID token
// of each token answer, adds UserInfo, and shows the person again at the
// next start. ID tokens are minted with latchset jose under keys of the
// test's own, and served by a provider whose every answer the test writes;
// forged and broken ones are refused before anything is stored.

#include "scriptedprovider.h"
#include "session_p.h"

#include <HVAuthentication/authenticationstate.h>
#include <HVAuthenticationSession/session.h>

#include "identityprovider.h"
#include "josejson.h"
#include "outboundguard.h"
#include "redirectingbrowser.h"
#include "storedentry.h"

#include <QtGui/qdesktopservices.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Hv::AuthenticationState;
using Hv::Session;
using HvTest::RedirectingBrowser;
using HvTest::ScriptedAnswer;
using HvTest::ScriptedProvider;

namespace {

constexpr auto clientId = "idtoken-test";
constexpr auto redirectUri = "http://127.0.0.1/idtoken/callback";
constexpr auto refusedWords = "The identity provider's answer could not be verified";

using Hv::Local::fromJansson;
using Hv::Local::Json;
using Hv::Local::toJansson;

QByteArray base64Url(const QByteArray &data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A private JWK of template's kind ({"kty":"RSA","bits":2048}, {"alg":"ES256"}).
QJsonObject newKey(const QJsonObject &kind, const QString &kid)
{
    const Json jwk = toJansson(kind);
    if (!jose_jwk_gen(nullptr, jwk.get()))
        return {};
    QJsonObject key = fromJansson(jwk.get());
    key.insert(u"kid"_s, kid);
    return key;
}

QJsonObject publicHalf(const QJsonObject &key)
{
    const Json jwk = toJansson(key);
    jose_jwk_pub(nullptr, jwk.get());
    return fromJansson(jwk.get());
}

// A compact JWS of claims under key, with header's alg and kid.
QString mint(const QJsonObject &header, const QJsonObject &claims, const QJsonObject &key)
{
    const QByteArray payload = QJsonDocument(claims).toJson(QJsonDocument::Compact);
    if (header.value("alg"_L1) == "none"_L1) {
        return QString::fromLatin1(base64Url(QJsonDocument(header).toJson(QJsonDocument::Compact))
                                   + '.' + base64Url(payload) + '.');
    }
    const Json jws(
            json_pack("{s:o}", "payload", jose_b64_enc(payload.constData(), payload.size())));
    const Json signature(json_pack("{s:O}", "protected", toJansson(header).get()));
    QJsonObject signingKey = key;
    signingKey.remove(u"alg"_s);
    if (!jose_jws_sig(nullptr, jws.get(), signature.get(), toJansson(signingKey).get()))
        return {};
    const QJsonObject flattened = fromJansson(jws.get());
    return flattened.value("protected"_L1).toString() + u'.'
            + flattened.value("payload"_L1).toString() + u'.'
            + flattened.value("signature"_L1).toString();
}

} // namespace

class tst_IdToken : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void personFromIdTokenAndUserInfo();
    void forgedIdTokensRefused_data();
    void forgedIdTokensRefused();
    void keyChosenByTypeAndAlgorithm();
    void keyRotatedInIsFetched();
    void refreshOfAnotherPersonEndsTheSignIn();
    void userInfoOfAnotherPersonIsNotUsed();
    void withoutOpenIdNoIdTokenIsRead();

private:
    std::unique_ptr<Session> newSession();
    // The claims of a valid ID token for the sign-in under way.
    QJsonObject claims() const;
    // Signs in with the token answer that answer() gives for the nonce that
    // the session sent; true once the sign-in has ended.
    bool signIn(Session *session,
                const std::function<ScriptedAnswer(const QString &nonce)> &answer);
    QString storeKey() const
    {
        return m_provider->issuer().toString() + u' ' + QLatin1StringView(clientId);
    }
    int keySetFetches() const { return int(m_provider->paths.count(u"/jwks"_s)); }

    QJsonObject m_rsaKey;
    QJsonObject m_ecKey;
    QJsonObject m_strangerKey;
    QJsonObject m_hmacKey;
    Hv::Local::IdentityProvider m_api;
    std::unique_ptr<ScriptedProvider> m_provider;
    RedirectingBrowser m_browser;
};

void tst_IdToken::initTestCase()
{
    m_rsaKey = newKey({ { u"kty"_s, u"RSA"_s }, { u"bits"_s, 2048 } }, u"rsa-1"_s);
    m_ecKey = newKey({ { u"alg"_s, u"ES256"_s } }, u"ec-1"_s);
    m_strangerKey = newKey({ { u"kty"_s, u"RSA"_s }, { u"bits"_s, 2048 } }, u"rsa-9"_s);
    QVERIFY(!m_rsaKey.isEmpty() && !m_ecKey.isEmpty() && !m_strangerKey.isEmpty());
    // The public key as an HMAC secret: the classic confusion of key types.
    m_hmacKey = { { u"kty"_s, u"oct"_s },
                  { u"k"_s, m_rsaKey.value("n"_L1) },
                  { u"kid"_s, u"rsa-1"_s } };
    QVERIFY(m_api.start());
    m_api.configureClient();
    QDesktopServices::setUrlHandler(u"http"_s, &m_browser, "openUrl");
}

void tst_IdToken::init()
{
    QTest::failOnWarning();
    m_provider = std::make_unique<ScriptedProvider>();
    QVERIFY(m_provider->port() != 0);
    // The RSA key as many providers publish it: without alg.
    m_provider->keySet = { { u"keys"_s, QJsonArray{ publicHalf(m_rsaKey), publicHalf(m_ecKey) } } };
    m_provider->beOpenIdProvider({ u"RS256"_s, u"ES256"_s });
    m_provider->userInfoAnswers = { ScriptedAnswer::json(R"({"sub":"u-1815"})") };
    m_browser.reset();
    m_browser.redirectAtOnce = false;
    m_api.clearRecords();
}

void tst_IdToken::cleanup()
{
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessToken(QString());
    state->setAccessTokenType(QString());
    HvTest::clearStoredEntry(storeKey());
}

std::unique_ptr<Session> tst_IdToken::newSession()
{
    auto session = std::make_unique<Session>();
    session->setIssuer(m_provider->issuer());
    session->setClientId(QLatin1StringView(clientId));
    session->setRedirectUri(QUrl(QLatin1StringView(redirectUri)));
    session->setScope(u"openid profile email offline_access"_s);
    // A standard provider, and no identity REST API of the application's.
    session->setUseIdentityApi(false);
    session->d_func()->requests.setTransferTimeout(2s);
    return session;
}

QJsonObject tst_IdToken::claims() const
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return { { u"iss"_s, m_provider->issuer().toString() },
             { u"sub"_s, u"u-1815"_s },
             { u"aud"_s, QLatin1StringView(clientId) },
             { u"iat"_s, now },
             { u"exp"_s, now + 600 },
             { u"name"_s, u"Ada Lovelace"_s } };
}

bool tst_IdToken::signIn(Session *session,
                         const std::function<ScriptedAnswer(const QString &nonce)> &answer)
{
    session->signIn();
    if (!QTest::qWaitFor([this] { return !m_browser.opened.isEmpty(); }, 10s))
        return false;
    const QString nonce = QUrlQuery(m_browser.opened.last()).queryItemValue(u"nonce"_s);
    // answer() may put the answers of later refreshes after its own.
    m_provider->tokenAnswers.clear();
    const ScriptedAnswer first = answer(nonce);
    m_provider->tokenAnswers.push_front(first);
    m_browser.redirect(m_browser.answer());
    return QTest::qWaitFor([session] { return session->status() != Session::SigningIn; }, 20s);
}

// The ID token shows the person the moment the code is exchanged; UserInfo
// adds what it knows; the next start shows them before any request; and no
// request goes to an identity API host that the application never named.
void tst_IdToken::personFromIdTokenAndUserInfo()
{
    m_provider->userInfoAnswers = { ScriptedAnswer::json(
            R"({"sub":"u-1815","email":"ada@example.org","email_verified":true,)"
            R"("picture":"https://pictures.example/ada.png","locale":"en-GB"})") };
    {
        std::unique_ptr<Session> session = newSession();
        QSignalSpy personChanges(session.get(), &Session::personChanged);
        QVERIFY(signIn(session.get(), [this](const QString &nonce) {
            QJsonObject token = claims();
            token.insert(u"nonce"_s, nonce);
            return ScriptedAnswer::tokens(
                    "access-1", "refresh-1", 3600,
                    mint({ { u"alg"_s, u"ES256"_s }, { u"kid"_s, u"ec-1"_s } }, token, m_ecKey));
        }));
        QCOMPARE(session->errorString(), QString());
        QCOMPARE(session->status(), Session::SignedIn);
        QVERIFY(!QUrlQuery(m_browser.opened.last()).queryItemValue(u"nonce"_s).isEmpty());
        QCOMPARE(session->subject(), u"u-1815"_s);
        QCOMPARE(session->name(), u"Ada Lovelace"_s);
        QTRY_COMPARE(session->email(), u"ada@example.org"_s);
        QVERIFY(session->emailVerified());
        QCOMPARE(session->picture(), QUrl(u"https://pictures.example/ada.png"_s));
        QCOMPARE(session->claims().value(u"locale"_s), u"en-GB"_s);
        QCOMPARE(session->claims().value(u"iss"_s), m_provider->issuer().toString());
        QCOMPARE(personChanges.size(), 2);
        QCOMPARE(m_provider->userInfoTokens, QStringList{ u"Bearer access-1"_s });
        // The key set was read once, while the person was on the page.
        QCOMPARE(keySetFetches(), 1);
        QCOMPARE(AuthenticationState::get()->accessToken(), u"access-1"_s);
        QCOMPARE(AuthenticationState::get()->accessTokenType(),
                 Hv::Authentication::BearerTokenType);
        QTRY_VERIFY(!HvTest::storedEntry(storeKey()).isEmpty());
    }
    QCOMPARE(m_api.requests().size(), 0);

    // The next start: the person at once, with no request at all.
    m_provider->paths.clear();
    std::unique_ptr<Session> session = newSession();
    session->restore();
    QTRY_COMPARE(session->status(), Session::SignedIn);
    QCOMPARE(session->name(), u"Ada Lovelace"_s);
    QCOMPARE(session->email(), u"ada@example.org"_s);
    QCOMPARE(session->picture(), QUrl(u"https://pictures.example/ada.png"_s));
    QCOMPARE(m_provider->paths, QStringList());

    session->signOut();
    QCOMPARE(session->name(), QString());
    QCOMPARE(session->claims(), QVariantMap());
}

void tst_IdToken::forgedIdTokensRefused_data()
{
    QTest::addColumn<QString>("algorithm");
    QTest::addColumn<QString>("signingKey");
    QTest::addColumn<QJsonObject>("changedClaims");
    QTest::addColumn<bool>("tampered");
    QTest::addColumn<QString>("reason");

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonValue removed = QJsonValue::Null;
    QTest::newRow("a tampered payload") << u"RS256"_s << u"rsa"_s << QJsonObject() << true
                                        << u"its signature does not verify"_s;
    QTest::newRow("alg none") << u"none"_s << QString() << QJsonObject() << false
                              << u"it is signed with none, which is never accepted"_s;
    QTest::newRow("HS256 keyed with the public key")
            << u"HS256"_s << u"hmac"_s << QJsonObject() << false
            << u"it is signed with HS256, which is never accepted"_s;
    QTest::newRow("RS384 where RS256 is pinned")
            << u"RS384"_s << u"rsa"_s << QJsonObject() << false
            << u"it is signed with RS384, which the issuer does not name"_s;
    QTest::newRow("a key that no rotation brings")
            << u"RS256"_s << u"stranger"_s << QJsonObject() << false
            << u"its key rsa-9 is not in the issuer's key set"_s;
    QTest::newRow("expired") << u"RS256"_s << u"rsa"_s
                             << QJsonObject{ { u"exp"_s, now - 3600 }, { u"iat"_s, now - 7200 } }
                             << false << u"it has expired"_s;
    QTest::newRow("iat in the future")
            << u"ES256"_s << u"ec"_s << QJsonObject{ { u"iat"_s, now + 3600 } } << false
            << u"its iat is missing or in the future"_s;
    QTest::newRow("another issuer's")
            << u"RS256"_s << u"rsa"_s << QJsonObject{ { u"iss"_s, u"https://login.example"_s } }
            << false << u"its iss is not the issuer"_s;
    QTest::newRow("another client's")
            << u"RS256"_s << u"rsa"_s << QJsonObject{ { u"aud"_s, u"someone-else"_s } } << false
            << u"its aud does not name this client"_s;
    QTest::newRow("an extra audience without azp")
            << u"RS256"_s << u"rsa"_s
            << QJsonObject{ { u"aud"_s, QJsonArray{ QLatin1StringView(clientId), u"api"_s } } }
            << false << u"it has several audiences and its azp is not this client"_s;
    QTest::newRow("no nonce") << u"RS256"_s << u"rsa"_s << QJsonObject{ { u"nonce"_s, removed } }
                              << false << u"its nonce is missing or not the sign-in's"_s;
    QTest::newRow("another sign-in's nonce")
            << u"RS256"_s << u"rsa"_s << QJsonObject{ { u"nonce"_s, u"not-this-one"_s } } << false
            << u"its nonce is missing or not the sign-in's"_s;
}

// Each is refused with its reason in the log, and nothing of its answer is
// taken or stored.
void tst_IdToken::forgedIdTokensRefused()
{
    QFETCH(QString, algorithm);
    QFETCH(QString, signingKey);
    QFETCH(QJsonObject, changedClaims);
    QFETCH(bool, tampered);
    QFETCH(QString, reason);

    m_provider->beOpenIdProvider({ u"RS256"_s, u"ES256"_s, u"HS256"_s });
    if (algorithm == "RS384"_L1)
        m_provider->beOpenIdProvider({ u"RS256"_s });
    const QJsonObject key = signingKey == "rsa"_L1 ? m_rsaKey
            : signingKey == "ec"_L1                ? m_ecKey
            : signingKey == "hmac"_L1              ? m_hmacKey
                                                   : m_strangerKey;
    std::unique_ptr<Session> session = newSession();
    session->d_func()->keySet.setRefetchInterval(0ms);
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(u"The sign-in's ID token was refused: "_s + reason));
    QVERIFY(signIn(session.get(), [&](const QString &nonce) {
        QJsonObject token = claims();
        token.insert(u"nonce"_s, nonce);
        for (auto it = changedClaims.constBegin(); it != changedClaims.constEnd(); ++it) {
            if (it->isNull())
                token.remove(it.key());
            else
                token.insert(it.key(), it.value());
        }
        QString idToken
                = mint({ { u"alg"_s, algorithm }, { u"kid"_s, key.value("kid"_L1) } }, token, key);
        if (tampered) {
            QStringList parts = idToken.split(u'.');
            token.insert(u"sub"_s, u"u-1906"_s);
            parts[1] = QString::fromLatin1(
                    base64Url(QJsonDocument(token).toJson(QJsonDocument::Compact)));
            idToken = parts.join(u'.');
        }
        return ScriptedAnswer::tokens("access-1", "refresh-1", 3600, idToken);
    }));
    QCOMPARE(session->status(), Session::Failed);
    QCOMPARE(session->errorString(), QLatin1StringView(refusedWords));
    QCOMPARE(session->subject(), QString());
    QCOMPARE(AuthenticationState::get()->accessToken(), QString());
    QCOMPARE(m_provider->userInfoTokens, QStringList());
    // A key that is not in the set has it fetched once more, for a rotation.
    QCOMPARE(keySetFetches(), signingKey == "stranger"_L1 ? 2 : 1);
    QTest::qWait(200); // what a wrong write would take to land
    QCOMPARE(HvTest::storedEntry(storeKey()), QByteArray());
}

// Keys are told apart by kid, key type and algorithm: some providers name an
// RSA and an EC key alike.
void tst_IdToken::keyChosenByTypeAndAlgorithm()
{
    QJsonObject rsa = publicHalf(m_rsaKey);
    rsa.insert(u"kid"_s, u"main"_s);
    QJsonObject ec = publicHalf(m_ecKey);
    ec.insert(u"kid"_s, u"main"_s);
    m_provider->keySet = { { u"keys"_s, QJsonArray{ rsa, ec } } };
    std::unique_ptr<Session> session = newSession();
    session->setRemember(false);
    QVERIFY(signIn(session.get(), [this](const QString &nonce) {
        QJsonObject token = claims();
        token.insert(u"nonce"_s, nonce);
        return ScriptedAnswer::tokens(
                "access-1", "refresh-1", 3600,
                mint({ { u"alg"_s, u"ES256"_s }, { u"kid"_s, u"main"_s } }, token, m_ecKey));
    }));
    QCOMPARE(session->errorString(), QString());
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(session->subject(), u"u-1815"_s);
}

// A key rotated in after the set was read is found by fetching it again,
// here for a refresh's ID token (section 12.2 of OpenID Connect Core 1.0).
void tst_IdToken::keyRotatedInIsFetched()
{
    std::unique_ptr<Session> session = newSession();
    session->d_func()->keySet.setRefetchInterval(0ms);
    const QJsonObject rotated = newKey({ { u"kty"_s, u"RSA"_s }, { u"bits"_s, 2048 } }, u"rsa-2"_s);
    QVERIFY(signIn(session.get(), [this, &rotated](const QString &nonce) {
        QJsonObject token = claims();
        token.insert(u"nonce"_s, nonce);
        QJsonObject refreshed = claims();
        refreshed.insert(u"nonce"_s, nonce);
        refreshed.insert(u"name"_s, u"Ada King"_s);
        m_provider->tokenAnswers.push_back(ScriptedAnswer::tokens(
                "access-2", "refresh-2", 3600,
                mint({ { u"alg"_s, u"RS256"_s }, { u"kid"_s, u"rsa-2"_s } }, refreshed, rotated)));
        // Refreshed within seconds: at half the lifetime.
        return ScriptedAnswer::tokens(
                "access-1", "refresh-1", 4,
                mint({ { u"alg"_s, u"RS256"_s }, { u"kid"_s, u"rsa-1"_s } }, token, m_rsaKey));
    }));
    QCOMPARE(session->name(), u"Ada Lovelace"_s);
    QCOMPARE(keySetFetches(), 1);
    m_provider->keySet = { { u"keys"_s, QJsonArray{ publicHalf(rotated) } } };
    QTRY_COMPARE_WITH_TIMEOUT(session->name(), u"Ada King"_s, 5s);
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(AuthenticationState::get()->accessToken(), u"access-2"_s);
    QCOMPARE(keySetFetches(), 2);
}

// A refresh that brings another person's ID token ends the sign-in: its
// tokens are not the signed-in person's.
void tst_IdToken::refreshOfAnotherPersonEndsTheSignIn()
{
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get(), [this](const QString &nonce) {
        QJsonObject token = claims();
        token.insert(u"nonce"_s, nonce);
        QJsonObject other = claims();
        other.insert(u"sub"_s, u"u-1906"_s);
        m_provider->tokenAnswers.push_back(ScriptedAnswer::tokens(
                "access-2", "refresh-2", 3600,
                mint({ { u"alg"_s, u"RS256"_s }, { u"kid"_s, u"rsa-1"_s } }, other, m_rsaKey)));
        return ScriptedAnswer::tokens(
                "access-1", "refresh-1", 4,
                mint({ { u"alg"_s, u"RS256"_s }, { u"kid"_s, u"rsa-1"_s } }, token, m_rsaKey));
    }));
    QCOMPARE(session->subject(), u"u-1815"_s);
    QTest::ignoreMessage(QtWarningMsg,
                         "The refresh's ID token was refused: its sub is not the signed-in "
                         "person's");
    QTRY_COMPARE_WITH_TIMEOUT(session->status(), Session::SignedOut, 5s);
    QCOMPARE(session->errorString(), QLatin1StringView(refusedWords));
    QCOMPARE(session->subject(), QString());
    QCOMPARE(AuthenticationState::get()->accessToken(), QString());
    QTRY_COMPARE(HvTest::storedEntry(storeKey()), QByteArray());
}

// UserInfo about someone else is not used (OpenID Connect Core 1.0, section
// 5.3.4): the person stays who the ID token says.
void tst_IdToken::userInfoOfAnotherPersonIsNotUsed()
{
    m_provider->userInfoAnswers = { ScriptedAnswer::json(
            R"({"sub":"u-1906","name":"Grace Hopper","email":"grace@example.org"})") };
    std::unique_ptr<Session> session = newSession();
    QTest::ignoreMessage(QtWarningMsg,
                         "The identity provider's UserInfo was not used: its sub is not the ID "
                         "token's");
    QVERIFY(signIn(session.get(), [this](const QString &nonce) {
        QJsonObject token = claims();
        token.insert(u"nonce"_s, nonce);
        return ScriptedAnswer::tokens(
                "access-1", "refresh-1", 3600,
                mint({ { u"alg"_s, u"RS256"_s }, { u"kid"_s, u"rsa-1"_s } }, token, m_rsaKey));
    }));
    QTRY_COMPARE(m_provider->userInfoTokens.size(), 1);
    QTRY_VERIFY(!HvTest::storedEntry(storeKey()).isEmpty());
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(session->name(), u"Ada Lovelace"_s);
    QCOMPARE(session->email(), QString());
}

// A sign-in that does not ask for openid reads no ID token, whatever the
// answer holds, and sends no nonce.
void tst_IdToken::withoutOpenIdNoIdTokenIsRead()
{
    std::unique_ptr<Session> session = newSession();
    session->setScope(u"profile offline_access"_s);
    QVERIFY(signIn(session.get(), [this](const QString &nonce) {
        QJsonObject token = claims();
        token.insert(u"nonce"_s, nonce);
        return ScriptedAnswer::tokens(
                "access-1", "refresh-1", 3600,
                mint({ { u"alg"_s, u"RS256"_s }, { u"kid"_s, u"rsa-1"_s } }, token, m_rsaKey));
    }));
    QCOMPARE(session->status(), Session::SignedIn);
    QVERIFY(!QUrlQuery(m_browser.opened.last()).hasQueryItem(u"nonce"_s));
    QCOMPARE(session->subject(), QString());
    QCOMPARE(keySetFetches(), 0);
    QCOMPARE(m_provider->userInfoTokens, QStringList());
}

HV_TEST_GUILESS_MAIN(tst_IdToken)

#include "tst_idtoken.moc"
