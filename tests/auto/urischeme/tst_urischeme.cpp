// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The private-use URI scheme route, as the README shows it: QtNetworkAuth's
// code grant with PKCE and a QOAuthUriSchemeReplyHandler. The platform's
// part, handing the redirect to the running application, is played by the
// test: it signs in on the local provider's page over HTTP and gives the
// redirect to the application the way a second instance on Linux or Windows
// would forward it.

#include <HVAuthentication/authenticationstate.h>

#include "authenticationstate_p.h"
#include "authorizationserver.h"
#include "identityprovider.h"
#include "outboundguard.h"
#include "sampleprovider.h"

#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qurlquery.h>
#include <QtGui/qdesktopservices.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetworkAuth/qoauth2authorizationcodeflow.h>
#include <QtNetworkAuth/qoauthurischemereplyhandler.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using Hv::Local::AuthorizationServer;
using Hv::Local::IdentityProvider;

namespace {

constexpr auto clientId = "signin-mobile";
constexpr auto registeredRedirect = "com.example.signin:/callback";

//! [private-use scheme]
// The flow of one sign-in. The redirect URI is the one registered with the
// provider; the platform opens the application with it (RFC 8252, section
// 7.1).
QOAuth2AuthorizationCodeFlow *newSchemeSignIn(const QUrl &authorizationUrl, const QUrl &tokenUrl,
                                              QObject *parent)
{
    auto *flow = new QOAuth2AuthorizationCodeFlow(parent);
    flow->setAuthorizationUrl(authorizationUrl);
    flow->setAccessTokenUrl(tokenUrl);
    flow->setClientIdentifier(u"signin-mobile"_s);
    flow->setScope(u"profile"_s);
    flow->setPkceMethod(QOAuth2AuthorizationCodeFlow::PkceMethod::S256);
    auto *replyHandler
            = new QOAuthUriSchemeReplyHandler(QUrl(u"com.example.signin:/callback"_s), flow);
    flow->setReplyHandler(replyHandler);
    QObject::connect(flow, &QAbstractOAuth::granted, flow, [flow] {
        Hv::AuthenticationState *state = Hv::AuthenticationState::get();
        state->setAccessTokenType(u"Bearer"_s);
        state->setAccessToken(flow->token());
    });
    replyHandler->listen();
    return flow;
}
//! [private-use scheme]

//! [forwarded redirect]
// In the running instance: the redirect that the desktop gave a second
// instance as its argument, passed on (for example through a QLocalSocket).
// QDesktopServices hands a URL of a scheme with a handler to that handler,
// here the flow's QOAuthUriSchemeReplyHandler; Qt 6.9 and later also offer
// QOAuthUriSchemeReplyHandler::handleAuthorizationRedirect().
void takeForwardedRedirect(const QUrl &redirect)
{
    QDesktopServices::openUrl(redirect);
}
//! [forwarded redirect]

} // namespace

class tst_UriScheme : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init() { QTest::failOnWarning(); }
    void cleanup();
    void signIn_data();
    void signIn();
    void endpointsFromTheMetadata();

private:
    // What a person does on the page that the application opened: the
    // provider's redirect, not followed.
    QUrl signInOnPage(const QUrl &authorizationUrl, const QByteArray &action);

    HvTest::SampleProvider m_sample;
    QNetworkAccessManager m_browser;
};

void tst_UriScheme::initTestCase()
{
    const QString error = m_sample.start(QString::fromLatin1(clientId),
                                         QString::fromLatin1(registeredRedirect));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_sample.service.configureClient();
    m_browser.setProxy(QNetworkProxy::NoProxy);
    m_browser.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

void tst_UriScheme::cleanup()
{
    Hv::AuthenticationState *state = Hv::AuthenticationState::get();
    state->setAccessToken(QString());
    state->setAccessTokenType(QString());
}

QUrl tst_UriScheme::signInOnPage(const QUrl &authorizationUrl, const QByteArray &action)
{
    std::unique_ptr<QNetworkReply> page(m_browser.get(QNetworkRequest(authorizationUrl)));
    if (!QTest::qWaitFor([&page] { return page->isFinished(); }, 10000))
        return {};
    static const QRegularExpression handle(u"name=\"request\" value=\"([^\"]+)\""_s);
    const QByteArray requestId
            = handle.match(QString::fromUtf8(page->readAll())).captured(1).toLatin1();
    QNetworkRequest submission(m_sample.authorization->authorizationUrl());
    submission.setHeader(QNetworkRequest::ContentTypeHeader,
                         "application/x-www-form-urlencoded"_ba);
    std::unique_ptr<QNetworkReply> redirect(
            m_browser.post(submission, "request=" + requestId + "&" + action));
    if (!QTest::qWaitFor([&redirect] { return redirect->isFinished(); }, 10000))
        return {};
    return QUrl::fromEncoded(redirect->rawHeader("Location"));
}

void tst_UriScheme::signIn_data()
{
    QTest::addColumn<QByteArray>("action");
    QTest::addColumn<bool>("forgeState");
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<QString>("expectedUserId");
    // What QtNetworkAuth logs about the answer.
    QTest::addColumn<QString>("expectedWarning");

    QTest::newRow("signed in") << "action=signin&username=ada&password=analytical-engine"_ba
                               << false << QString() << u"u-1815-ada"_s << QString();
    QTest::newRow("cancelled") << "action=cancel"_ba << false << u"access_denied"_s << QString()
                               << u"Authorization stage: AuthenticationError: access_denied(): "_s;
    QTest::newRow("an answer with another state")
            << "action=signin&username=ada&password=analytical-engine"_ba << true << QString()
            << QString() << u"Authorization stage: State mismatch"_s;
}

void tst_UriScheme::signIn()
{
    QFETCH(QByteArray, action);
    QFETCH(bool, forgeState);
    QFETCH(QString, expectedError);
    QFETCH(QString, expectedUserId);
    QFETCH(QString, expectedWarning);

    QUrl tokenUrl = m_sample.authorization->authorizationUrl();
    tokenUrl.setPath(u"/token"_s);
    QObject scope;
    QOAuth2AuthorizationCodeFlow *flow
            = newSchemeSignIn(m_sample.authorization->authorizationUrl(), tokenUrl, &scope);
    QSignalSpy opened(flow, &QAbstractOAuth::authorizeWithBrowser);
    QSignalSpy errors(flow, &QAbstractOAuth2::error);
    QSignalSpy failures(flow, &QAbstractOAuth::requestFailed);
    QSignalSpy granted(flow, &QAbstractOAuth::granted);
    Hv::AuthenticationState *state = Hv::AuthenticationState::get();
    QSignalSpy profiles(state, &Hv::AuthenticationState::userInfoChanged);
    flow->grant();
    QCOMPARE(opened.size(), 1);
    const QUrl authorizationUrl = opened.constFirst().constFirst().toUrl();
    QCOMPARE(QUrlQuery(authorizationUrl).queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded),
             QString::fromLatin1(registeredRedirect));

    QUrl redirect = signInOnPage(authorizationUrl, action);
    QCOMPARE(redirect.adjusted(QUrl::RemoveQuery), QUrl(QString::fromLatin1(registeredRedirect)));
    if (forgeState) {
        QUrlQuery query(redirect);
        query.removeAllQueryItems(u"state"_s);
        query.addQueryItem(u"state"_s, u"not-this-sign-in"_s);
        redirect.setQuery(query);
    }
    if (!expectedWarning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(expectedWarning));
    takeForwardedRedirect(redirect);

    if (!expectedUserId.isEmpty()) {
        QTRY_COMPARE(granted.size(), 1);
        QCOMPARE(state->accessTokenType(), Hv::Authentication::BearerTokenType);
        QTRY_COMPARE(profiles.size(), 1);
        QCOMPARE(state->userId(), expectedUserId);
    } else if (!expectedError.isEmpty()) {
        QTRY_COMPARE(errors.size(), 1);
        QCOMPARE(errors.constFirst().constFirst().toString(), expectedError);
    } else {
        QTRY_COMPARE(failures.size(), 1);
    }
    if (expectedUserId.isEmpty()) {
        QCOMPARE(granted.size(), 0);
        QVERIFY(state->accessToken().isEmpty());
    }
}

// QtNetworkAuth's own requests against the URLs that the provider's
// metadata names (RFC 8414): the sign-in, the code exchange and a refresh,
// then the revocation of the refresh token.
void tst_UriScheme::endpointsFromTheMetadata()
{
    std::unique_ptr<QNetworkReply> reply(
            m_browser.get(QNetworkRequest(m_sample.authorization->metadataUrl())));
    QTRY_VERIFY(reply->isFinished());
    const QJsonObject metadata = QJsonDocument::fromJson(reply->readAll()).object();
    auto endpoint = [&metadata](const char *name) {
        return QUrl(metadata.value(QLatin1StringView(name)).toString());
    };

    QObject scope;
    QOAuth2AuthorizationCodeFlow *flow = newSchemeSignIn(endpoint("authorization_endpoint"),
                                                         endpoint("token_endpoint"), &scope);
    flow->setScope(u"profile offline_access"_s);
    QSignalSpy opened(flow, &QAbstractOAuth::authorizeWithBrowser);
    QSignalSpy tokens(flow, &QAbstractOAuth::tokenChanged);
    flow->grant();
    QCOMPARE(opened.size(), 1);
    takeForwardedRedirect(signInOnPage(opened.constFirst().constFirst().toUrl(),
                                       "action=signin&username=ada&password=analytical-engine"));
    QTRY_COMPARE(tokens.size(), 1);
    const QString firstRefresh = flow->refreshToken();
    QVERIFY(!firstRefresh.isEmpty());

    flow->refreshAccessToken();
    QTRY_COMPARE(tokens.size(), 2);
    QVERIFY(!flow->refreshToken().isEmpty());
    QVERIFY(flow->refreshToken() != firstRefresh);
    QTRY_COMPARE(Hv::AuthenticationState::get()->userId(), u"u-1815-ada"_s);
    // The profile and the analytics id of the refreshed token have come:
    // revoked below, it would be refused while they are on their way.
    QTRY_VERIFY(Hv::AuthenticationState::get()
                        ->d_func()
                        ->networkAccessManager.findChildren<QNetworkReply *>()
                        .isEmpty());

    // Signing out: the refresh token is revoked, and refreshes no more.
    auto post = [this](const QUrl &url, const QByteArray &form) {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          "application/x-www-form-urlencoded"_ba);
        std::unique_ptr<QNetworkReply> answer(m_browser.post(request, form));
        if (!QTest::qWaitFor([&answer] { return answer->isFinished(); }, 10000))
            return 0;
        return answer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    };
    const QByteArray refreshToken = QUrl::toPercentEncoding(flow->refreshToken());
    QCOMPARE(post(endpoint("revocation_endpoint"),
                  "client_id=signin-mobile&token_type_hint=refresh_token&token=" + refreshToken),
             200);
    QCOMPARE(post(endpoint("token_endpoint"),
                  "grant_type=refresh_token&client_id=signin-mobile&refresh_token=" + refreshToken),
             400);
}

HV_TEST_GUILESS_MAIN(tst_UriScheme)

#include "tst_urischeme.moc"
