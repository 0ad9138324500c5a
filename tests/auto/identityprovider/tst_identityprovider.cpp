// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The local identity provider's rules, over real HTTP and HTTPS, without a
// browser: what each authorization request and each form submission gets.

#include "authorizationserver.h"
#include "codegrant.h"
#include "identityprovider.h"
#include "outboundguard.h"
#include "userdirectory.h"

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qendian.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qrandom.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qscopeguard.h>
#include <QtCore/qurlquery.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtTest/qtest.h>

extern "C" {
#include <jose/jose.h>
}

using namespace Qt::StringLiterals;
using Hv::Local::AuthorizationServer;
using Hv::Local::CodeGrants;
using Hv::Local::IdentityProvider;
using Hv::Local::UserDirectory;

namespace {

constexpr auto redirectUri = "http://127.0.0.1/app/callback";
// ada's password, which must equal the one in usersJson. The space in it is deliberate work for
// the form decoder: most bodies below send it as "correct+horse", while signInAs() sends
// "correct%20horse", and both must be accepted.
constexpr auto password = "correct horse";

// ada has a picture and grace has none, so the profile tests see one answer with profileImages and
// one without. The picture's path is relative: UserInfo must put the issuer in front of it, and
// the REST API its own host. The userId values, not the user names, are what an ID token gives as
// its subject.
const QByteArray usersJson = R"({"users": [
    {"userName": "ada", "password": "correct horse", "analyticsId": "an-ada",
     "profile": {"userId": "u-ada", "firstName": "Ada",
                 "profileImages": {"small": "/pictures/ada/small.png"}}},
    {"userName": "grace", "password": "battery staple", "analyticsId": "an-grace",
     "profile": {"userId": "u-grace", "firstName": "Grace"}}]})";

// The parts of a reply that the tests look at, copied out so that they outlive the QNetworkReply.
// send() fills it by position in one braced list, so the order of the fields here and of the
// values there must stay the same: most fields are a QByteArray, and two that changed places would
// still compile.
struct Answer
{
    // Stays 0 when send() gives up waiting. No test expects 0, so a timeout fails the first
    // comparison of the status.
    int status = 0;
    QByteArray location;
    QByteArray contentSecurityPolicy;
    QByteArray body;
    QByteArray cacheControl;
    QByteArray referrerPolicy;
    QByteArray contentTypeOptions;
    QByteArray pragma;
    QByteArray contentType;

    // A body that is empty, or that holds no JSON object, gives an empty object and no error. A
    // check that a key is missing therefore also passes for an HTML page, which is why such checks
    // stand next to one of the status.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// The handle by which a sign-in page's form names its request.
QByteArray requestHandleOf(const Answer &page)
{
    // Matches the hidden field as the page writes it, name first and value second with one space
    // between: name="request" value="abc" gives abc. Without a match the result is empty, and
    // callers either verify that it is not or have the server refuse the form that they build with
    // it. The static keeps the compiled pattern for later calls.
    static const QRegularExpression handle(u"name=\"request\" value=\"([^\"]+)\""_s);
    return handle.match(QString::fromUtf8(page.body)).captured(1).toLatin1();
}

// What every page and every redirect of the sign-in carries.
void verifyPageHeaders(const Answer &answer)
{
    // A QCOMPARE that fails here returns from this helper, not from the test that called it.
    // authorize() and submit() therefore ask QTest::currentTestFailed() right after the call and
    // stop themselves.
    QCOMPARE(answer.cacheControl, "no-store"_ba);
    QCOMPARE(answer.referrerPolicy, "no-referrer"_ba);
    // A redirect shows no document of its own, so the headers that govern content and framing are
    // asked of pages only.
    if (answer.status == 302)
        return;
    QCOMPARE(answer.contentTypeOptions, "nosniff"_ba);
    // Never framed, and no inline script could run even if one slipped in.
    QVERIFY(answer.contentSecurityPolicy.contains("frame-ancestors 'none'"));
    // With default-src 'none' and no script-src, scripts fall back to 'none' as well. That is why
    // the checks below demand that script-src is missing: a script-src of its own would replace
    // the fallback.
    QVERIFY(answer.contentSecurityPolicy.contains("default-src 'none'"));
    QVERIFY(!answer.contentSecurityPolicy.contains("unsafe-inline"));
    QVERIFY(!answer.contentSecurityPolicy.contains("script-src"));
}

// The items of a redirect's fragment, decoded.
QMap<QString, QString> fragmentOf(const QByteArray &location)
{
    // A map keeps its keys sorted, and submit() relies on that when it compares keys() with a
    // sorted list. If a name occurred twice, the later value would replace the earlier one.
    QMap<QString, QString> items;
    const QUrl url(QString::fromUtf8(location));
    // The items are split at & and = first and each value is decoded fully after that, so that an
    // escaped separator inside a value, as in a%26b%3Dc, does not cut it in two. QUrlQuery leaves
    // "+" alone: a space has to arrive as %20 to be read as one here.
    for (const auto &[name, value] :
         QUrlQuery(url.fragment(QUrl::PrettyDecoded)).queryItems(QUrl::FullyDecoded)) {
        items.insert(name, value);
    }
    return items;
}

} // namespace

// One authorization server and one provider serve all the tests, and the grants and tokens of
// earlier tests remain in them. Each test therefore signs in afresh and follows only its own
// handles, codes and tokens. What a test changes on the server outlasts it: init() puts the
// lifetimes back, and a test that changes anything else has to restore it, as openIdTokens() does.
class tst_IdentityProvider : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Qt Test calls this before each data row, not just once for each test function, so a row that
    // sets a lifetime to zero does not affect the row after it.
    void init();

    // Qt Test pairs a function with the one of the same name plus _data, and runs it once for each
    // row made there. The column names and types must match the QFETCH lines of the test exactly.
    void authorize_data();
    void authorize();
    void pageForBrowsersAndPasswordManagers();
    void failedAttemptsEndTheRequest();
    void pendingSignInExpires();
    void tokenEndpoint_data();
    void tokenEndpoint();
    void tokenEndpointTakesOnlyForms_data();
    void tokenEndpointTakesOnlyForms();
    void codeGrantCancelKeepsState();
    void refreshTokenIssued_data();
    void refreshTokenIssued();
    void refreshGrant_data();
    void refreshGrant();
    void reuseRevokesTheSignIn();
    void spentRefreshTokenOfAnotherClient();
    void replayedCodeEndsItsSignIn_data();
    void replayedCodeEndsItsSignIn();
    void revocation_data();
    void revocation();
    void metadata();
    void openIdTokens_data();
    void openIdTokens();
    void pictures_data();
    void pictures();
    void queryIsFormDecoded_data();
    void queryIsFormDecoded();
    void submit_data();
    void submit();
    void issuedTokensOnTheApi_data();
    void issuedTokensOnTheApi();
    void usersFile_data();
    void usersFile();

private:
    // The iss item of every authorization response, as it is encoded there.
    QByteArray issParameter() const
    {
        return QUrl::toPercentEncoding(m_authorization->issuerUrl().toString());
    }
    Answer send(const QByteArray &method, const QUrl &url, const QByteArray &body = {},
                const QByteArray &contentType = "application/x-www-form-urlencoded");
    QUrl authorizeUrl(const QString &query) const;
    QByteArray startSignIn();
    QString signInAs(const QString &userName, const QString &userPassword);
    // Each call is a complete sign-in and gives a code of its own, even for the same verifier. The
    // result is empty when the sign-in did not end in a redirect with the expected state.
    QByteArray codeFor(const QString &verifier, const QString &scope = QString(),
                       const QString &clientId = u"app"_s, const QString &nonce = QString());
    Answer exchange(const QByteArray &form);
    Answer post(const QString &path, const QByteArray &form);
    QJsonObject signInWithOfflineAccess(const QString &clientId = u"app"_s);
    // A successful call spends the token passed in, because refresh tokens are rotated on use. To
    // go on with the same sign-in, take the next refresh token from the answer.
    Answer refreshWith(const QString &refreshToken, const QString &clientId = u"app"_s);
    // Shows whether an access token is alive: 200 when the API takes it, 401 when it is expired,
    // revoked or was never issued, and 0 when no answer came in time, so that a timeout is not
    // mistaken for a refusal.
    int profileStatusFor(const QString &token);

    // It is handed a plain pointer to the authorization server, whose ownership stays with
    // m_authorization. That is how a token issued on the sign-in page comes to be valid on the
    // REST API.
    IdentityProvider m_provider;
    // Made in initTestCase() and not with the test object, because it takes the parsed users, and
    // parsing can fail.
    std::unique_ptr<AuthorizationServer> m_authorization;
    // Its proxy changes from request to request: none for the authorization server on loopback,
    // the application's proxy for the API host. Whatever sends with it has to set the proxy first,
    // or it inherits the one of the previous request.
    QNetworkAccessManager m_manager;
    // What the server has reported through its event signal. The tests search it for passwords and
    // tokens, which must not turn up there; they clear it just before the step that they examine.
    QStringList m_events;
};

// If a check fails here, Qt Test runs none of the test functions. The order matters: the users go
// into the server, the clients are registered, the server listens, and then the provider is given
// the server and started.
void tst_IdentityProvider::initTestCase()
{
    QString error;
    std::optional<UserDirectory> users = UserDirectory::fromJson(usersJson, &error);
    // The optional is dereferenced in the next statement, so this check has to come first. The
    // parser's own message says what is wrong with usersJson.
    QVERIFY2(users, qPrintable(error));
    m_authorization = std::make_unique<AuthorizationServer>(std::move(*users));
    m_authorization->registerClient(u"app"_s, QString::fromLatin1(redirectUri));
    // Has the same redirect URI as app, so that when a code or token of app is refused to this
    // client, the reason can only be the client and not the address.
    m_authorization->registerClient(u"other"_s, QString::fromLatin1(redirectUri));
    // The next four clients are there for the redirect URI rules: an IPv6 loopback address without
    // a port, a web address over https, one over plain http, and a loopback address that is
    // registered together with its port.
    m_authorization->registerClient(u"v6app"_s, u"http://[::1]/cb"_s);
    m_authorization->registerClient(u"web"_s, u"https://app.example/cb"_s);
    m_authorization->registerClient(u"plainweb"_s, u"http://app.example/cb"_s);
    m_authorization->registerClient(u"fixedport"_s, u"http://127.0.0.1:8765/cb"_s);
    // The last argument withholds offline access: this client gets no refresh token even when the
    // scope it asks for contains offline_access, as refreshTokenIssued() checks.
    m_authorization->registerClient(u"online"_s, QString::fromLatin1(redirectUri), false);
    QVERIFY(m_authorization->listen());
    connect(m_authorization.get(), &AuthorizationServer::event, this,
            [this](const QString &event) { m_events.append(event); });
    // From here on the provider can look up tokens that the authorization server issued;
    // issuedTokensOnTheApi() and profileStatusFor() depend on it.
    m_provider.setAuthorizationServer(m_authorization.get());
    QVERIFY(m_provider.start());
    m_provider.configureClient();
    // The tests examine the redirects themselves. If the manager followed one, it would call the
    // application's callback address, and the 302 with its Location header would be lost to
    // send().
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

void tst_IdentityProvider::init()
{
    // Turns any warning logged during a test into a failure. The setting lasts only for the test
    // in progress, so it has to be made here for each one and not once in initTestCase().
    QTest::failOnWarning();
    // Lifetimes that the tests count on: expires_in is compared with 3600 in several of them.
    // Tests that need something expired set a lifetime to zero and leave it so, because these four
    // calls undo it before the next row.
    m_authorization->setTokenLifetime(3600);
    m_authorization->setCodeLifetime(std::chrono::seconds(60));
    m_authorization->setPendingLifetime(std::chrono::minutes(10));
    m_authorization->setRefreshTokenLifetime(std::chrono::hours(24 * 30));
}

// Sends one request and waits for the answer, for ten seconds at most. The waiting runs the event
// loop, which the reply needs in order to finish. After a timeout the reply is deleted with the
// unique_ptr and the caller gets an Answer with status 0.
Answer tst_IdentityProvider::send(const QByteArray &method, const QUrl &url, const QByteArray &body,
                                  const QByteArray &contentType)
{
    QNetworkRequest request(url);
    // Only a POST carries a content type. The default in the declaration is the one of an HTML
    // form; tests that send something else, such as JSON, name it themselves.
    if (method == "POST")
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    // The sign-in page is on loopback, reached directly.
    m_manager.setProxy(url.scheme() == "http"_L1 ? QNetworkProxy(QNetworkProxy::NoProxy)
                                                 : QNetworkProxy::applicationProxy());
    std::unique_ptr<QNetworkReply> reply(m_manager.sendCustomRequest(request, method, body));
    if (!QTest::qWaitFor([&reply] { return reply->isFinished(); }, 10000))
        return {};
    // The values stand in the order of Answer's fields. The headers are read by name, and one that
    // is absent gives an empty array, so a missing header fails a comparison just as a wrong one
    // does.
    return { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
             reply->rawHeader("Location"),
             reply->rawHeader("Content-Security-Policy"),
             reply->readAll(),
             reply->rawHeader("Cache-Control"),
             reply->rawHeader("Referrer-Policy"),
             reply->rawHeader("X-Content-Type-Options"),
             reply->rawHeader("Pragma"),
             reply->rawHeader("Content-Type") };
}

// The query must already be percent-encoded, as all callers pass it. setQuery() leaves existing
// escapes and "+" as they are, so queryIsFormDecoded() can put an exact spelling on the wire.
QUrl tst_IdentityProvider::authorizeUrl(const QString &query) const
{
    QUrl url = m_authorization->authorizationUrl();
    url.setQuery(query);
    return url;
}

// The handle of a fresh authorization request, from its sign-in page.
QByteArray tst_IdentityProvider::startSignIn()
{
    // Uses the implicit grant for app, with no scope and with the state s1, which submit() expects
    // back. If the server showed an error instead of the form, there would be no handle to find
    // and the result would be empty.
    const Answer page
            = send("GET",
                   authorizeUrl(u"response_type=token&client_id=app&state=s1&"
                                "redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback"_s));
    return requestHandleOf(page);
}

// Signs in on the page and returns the issued access token.
QString tst_IdentityProvider::signInAs(const QString &userName, const QString &userPassword)
{
    // The name and the password are escaped, so characters such as "&" or a space cannot break the
    // form. A refused sign-in shows a page without a Location header; the fragment is then empty,
    // and so is the token that is returned.
    const QByteArray body = "request=" + startSignIn()
            + "&action=signin&username=" + QUrl::toPercentEncoding(userName)
            + "&password=" + QUrl::toPercentEncoding(userPassword);
    const Answer answer = send("POST", m_authorization->authorizationUrl(), body);
    return fragmentOf(answer.location).value(u"access_token"_s);
}

// Signs ada in with the code grant, for the challenge of verifier, and
// returns the code from the redirect's query.
QByteArray tst_IdentityProvider::codeFor(const QString &verifier, const QString &scope,
                                         const QString &clientId, const QString &nonce)
{
    // Plays the browser's two steps: it loads the page with the S256 challenge, then posts ada's
    // credentials with the handle found on it. The single arg() fills %1 and leaves the escapes
    // alone, since it replaces only the lowest number. A second arg() on that string would take
    // the %2 of %2F for a place marker. The nonce goes in unescaped, so it must consist of
    // URL-safe characters.
    const Answer page = send(
            "GET",
            authorizeUrl(
                    u"response_type=code&client_id=%1&state=s1&code_challenge_method=S256"
                    "&redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback&code_challenge="_s.arg(
                            clientId)
                    + CodeGrants::challengeFor(verifier) + u"&scope="_s
                    + QString::fromLatin1(QUrl::toPercentEncoding(scope))
                    + (nonce.isEmpty() ? QString() : u"&nonce="_s + nonce)));
    const QByteArray requestId = requestHandleOf(page);
    const Answer redirect
            = send("POST", m_authorization->authorizationUrl(),
                   "request=" + requestId + "&action=signin&username=ada&password=correct+horse");
    const QUrlQuery query(QUrl(QString::fromUtf8(redirect.location)).query());
    // The state is checked here for all tests that use the code grant. A redirect that carries an
    // error instead passes this check and gives an empty code too, because it has no code item.
    if (redirect.status != 302 || query.queryItemValue(u"state"_s) != "s1"_L1)
        return {};
    // Returned decoded, so callers escape it again before they put it into a form.
    return query.queryItemValue(u"code"_s, QUrl::FullyDecoded).toLatin1();
}

Answer tst_IdentityProvider::exchange(const QByteArray &form)
{
    return post(u"/token"_s, form);
}

Answer tst_IdentityProvider::post(const QString &path, const QByteArray &form)
{
    // The endpoints sit directly under the issuer, so replacing the path is enough; metadata()
    // checks the same layout from the published document.
    QUrl url = m_authorization->issuerUrl();
    url.setPath(path);
    return send("POST", url, form);
}

// The token answer of a code grant for ada, with offline access.
QJsonObject tst_IdentityProvider::signInWithOfflineAccess(const QString &clientId)
{
    // A verifier of 43 characters is the shortest that the server takes. It is the same in each
    // call, but the codes differ, so two sign-ins remain independent of each other. If anything
    // fails on the way, the object returned is empty and the first check on its tokens fails.
    const QString verifier(43, u'o');
    const QByteArray code = codeFor(verifier, u"profile offline_access"_s, clientId);
    return exchange("grant_type=authorization_code&client_id=" + clientId.toLatin1()
                    + "&code_verifier=" + verifier.toLatin1()
                    + "&redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback&code="
                    + QUrl::toPercentEncoding(QString::fromLatin1(code)))
            .json();
}

Answer tst_IdentityProvider::refreshWith(const QString &refreshToken, const QString &clientId)
{
    // Sends no scope, so the new tokens keep what was granted before. The client ID goes in
    // unescaped and therefore has to be a plain word, as the registered ones are.
    return exchange("grant_type=refresh_token&client_id=" + clientId.toLatin1()
                    + "&refresh_token=" + QUrl::toPercentEncoding(refreshToken));
}

int tst_IdentityProvider::profileStatusFor(const QString &token)
{
    // The request goes to the API by its host name, not to a loopback address. It therefore needs
    // the application's proxy, which is set below because send() may have switched the manager to
    // none.
    QNetworkRequest request(QUrl("https://"_L1 + QLatin1StringView(IdentityProvider::apiHostName())
                                 + "/userprofile/v1/users/@me"_L1));
    request.setRawHeader("Authorization", "Bearer " + token.toLatin1());
    m_manager.setProxy(QNetworkProxy::applicationProxy());
    std::unique_ptr<QNetworkReply> reply(m_manager.get(request));
    if (!QTest::qWaitFor([&reply] { return reply->isFinished(); }, 10000))
        return 0;
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Three outcomes are possible: 200 with the sign-in page, 400 with an error page, or 302 back to
// the application. Errors about the client or the redirect URI must be pages, since until both are
// known to be right there is no address to which the browser may be sent.
void tst_IdentityProvider::authorize_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("expectedStatus");
    // For a redirect: its fragment; for a page: text it must hold.
    QTest::addColumn<QString>("expected");

    // The encoded form of the constant redirectUri, shared by the rows in which the redirect URI
    // is not the point.
    const QString redirect = u"redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback"_s;
    QTest::newRow("a valid request shows the page")
            << u"response_type=token&client_id=app&state=s1&scope=profile&"_s + redirect << 200
            << u"app asks you to sign in."_s;
    QTest::newRow("no state is fine") << u"response_type=token&client_id=app&"_s + redirect << 200
                                      << u"app asks you to sign in."_s;
    // Also expects the client ID between escaped quotes, which shows that the page names the
    // client as the request spelled it.
    QTest::newRow("unknown client: a page, no redirect")
            << u"response_type=token&client_id=intruder&state=s1&"_s + redirect << 400
            << u"(client_id &quot;intruder&quot;) is not registered here."_s;
    QTest::newRow("no client_id") << u"response_type=token&state=s1&"_s + redirect << 400
                                  << u"is not registered"_s;
    QTest::newRow("redirect URI with another path")
            << u"response_type=token&client_id=app&state=s1&"
               "redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback%2Fmore"_s
            << 400 << u"is not the one registered for app."_s;
    // The path is the registered one and only the host differs. The answer has to be a page: a
    // redirect would deliver the error, and the state with it, to a host that nobody registered.
    QTest::newRow("redirect URI on another host")
            << u"response_type=token&client_id=app&state=s1&"
               "redirect_uri=http%3A%2F%2Fattacker.example%2Fapp%2Fcallback"_s
            << 400 << u"is not the one registered for app."_s;
    QTest::newRow("no redirect URI") << u"response_type=token&client_id=app&state=s1"_s << 400
                                     << u"is not the one registered for app."_s;
    // Client and redirect URI are right here, so the application itself is told, in the fragment,
    // and gets its state back. The expected text is an exact string, so the order error, state,
    // iss counts as well.
    QTest::newRow("another response type") << u"response_type=id_token&client_id=app&state=s1&"_s
                    + redirect << 302 << u"#error=unsupported_response_type&state=s1"_s;
    // A missing type is an invalid request, whereas an unknown one is unsupported: two different
    // error codes. With no type to go by, the answer comes in the fragment and not in the query.
    QTest::newRow("no response_type") << u"client_id=app&state=s1&"_s + redirect << 302
                                      << u"#error=invalid_request&state=s1"_s;
    // The code grant answers in the query (RFC 6749, section 4.1.2.1), and
    // takes PKCE with S256 only.
    const QString challenge = u"&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"_s;
    QTest::newRow("code grant with an S256 challenge")
            << u"response_type=code&client_id=app&state=s1&code_challenge_method=S256&"_s + redirect
                    + challenge
            << 200 << u"app asks you to sign in."_s;
    // The leading "?" is part of what is tested: once response_type=code is recognised, errors
    // come in the query, where the implicit grant uses "#".
    QTest::newRow("code grant without a challenge")
            << u"response_type=code&client_id=app&state=s1&"_s + redirect << 302
            << u"?error=invalid_request&state=s1"_s;
    // The challenge is well formed, so it is the method alone that has the request refused.
    QTest::newRow("code grant with the plain method")
            << u"response_type=code&client_id=app&state=s1&code_challenge_method=plain&"_s
                    + redirect + challenge
            << 302 << u"?error=invalid_request&state=s1"_s;
    // Under RFC 7636 a missing method means plain, so this request must be refused like the one
    // before it and not be taken as S256.
    QTest::newRow("code grant with a challenge and no method")
            << u"response_type=code&client_id=app&state=s1&"_s + redirect + challenge << 302
            << u"?error=invalid_request&state=s1"_s;
    // A SHA-256 hash has 32 bytes, which makes 43 characters of unpadded URL-safe base64. The
    // first value is one character too long. The other two decode to 42 characters plus "=" or
    // "+", so their length is right and only the alphabet gives them away: a check of the length
    // alone would let them through.
    for (const auto &[name, wrong] :
         { std::pair{ "44 characters", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cMx" },
           std::pair{ "padding", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-c%3D" },
           std::pair{ "a plus", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-c%2B" } }) {
        QTest::addRow("code grant with a challenge with %s", name)
                << u"response_type=code&client_id=app&state=s1&code_challenge_method=S256&"_s
                        + redirect + u"&code_challenge="_s + QLatin1StringView(wrong)
                << 302 << u"?error=invalid_request&state=s1"_s;
    }
    QTest::newRow("code grant with a challenge that is no SHA-256")
            << u"response_type=code&client_id=app&state=s1&code_challenge_method=S256&"_s + redirect
                    + u"&code_challenge=short"_s
            << 302 << u"?error=invalid_request&state=s1"_s;
    // A loopback redirect URI registered without a port matches on any port
    // (RFC 8252, section 7.3); every other one exactly.
    QTest::newRow("loopback redirect URI on a port of its own")
            << u"response_type=token&client_id=app&state=s1&"
               "redirect_uri=http%3A%2F%2F127.0.0.1%3A54321%2Fapp%2Fcallback"_s
            << 200 << u"app asks you to sign in."_s;
    QTest::newRow("IPv6 loopback redirect URI on a port of its own")
            << u"response_type=token&client_id=v6app&state=s1&"
               "redirect_uri=http%3A%2F%2F%5B%3A%3A1%5D%3A8080%2Fcb"_s
            << 200 << u"v6app asks you to sign in."_s;
    // The free choice of port does not loosen the rest: the path still has to be the registered
    // one.
    QTest::newRow("loopback port, another path")
            << u"response_type=token&client_id=app&state=s1&"
               "redirect_uri=http%3A%2F%2F127.0.0.1%3A54321%2Fapp%2Fother"_s
            << 400 << u"is not the one registered for app."_s;
    // The comparison is made on the host as it is written, not on what it resolves to, so the name
    // localhost does not stand for 127.0.0.1.
    QTest::newRow("localhost is not the registered loopback address")
            << u"response_type=token&client_id=app&state=s1&"
               "redirect_uri=http%3A%2F%2Flocalhost%3A54321%2Fapp%2Fcallback"_s
            << 400 << u"is not the one registered for app."_s;
    // One registered with a port is matched exactly, as some providers
    // match every redirect URI.
    QTest::newRow("loopback redirect URI registered with its port")
            << u"response_type=token&client_id=fixedport&state=s1&"
               "redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcb"_s
            << 200 << u"fixedport asks you to sign in."_s;
    // 8766 against the registered 8765: the rule about any port holds only where the registration
    // names none.
    QTest::newRow("loopback redirect URI registered with another port")
            << u"response_type=token&client_id=fixedport&state=s1&"
               "redirect_uri=http%3A%2F%2F127.0.0.1%3A8766%2Fcb"_s
            << 400 << u"is not the one registered for fixedport."_s;
    // This client's address has no port either, but its host is not a loopback address, so the
    // port 8443 makes it a different redirect URI.
    QTest::newRow("a web redirect URI on another port")
            << u"response_type=token&client_id=web&state=s1&"
               "redirect_uri=https%3A%2F%2Fapp.example%3A8443%2Fcb"_s
            << 400 << u"is not the one registered for web."_s;
    // Together with the row above, this shows that it is the loopback host which frees the port,
    // and not the http scheme.
    QTest::newRow("a plain-http web redirect URI on another port")
            << u"response_type=token&client_id=plainweb&state=s1&"
               "redirect_uri=http%3A%2F%2Fapp.example%3A8080%2Fcb"_s
            << 400 << u"is not the one registered for plainweb."_s;
    // The repeated parameter is refused with a page although the client and the redirect URI are
    // right; the request is not answered with either of the two states.
    QTest::newRow("a parameter twice") << u"response_type=token&client_id=app&state=s1&state=s2&"_s
                    + redirect << 400 << u"The parameter state occurs more than once."_s;
    // The state decodes to a script element followed by a quote and an ampersand, so the row
    // covers the four characters <, >, " and & at once. authorize() also makes sure that no page
    // holds an unescaped script or b tag.
    QTest::newRow("a script in the state comes back as text")
            << u"response_type=token&client_id=app&"_s + redirect
                    + u"&state=%3Cscript%3Ealert(1)%3C%2Fscript%3E%22%26"_s
            << 200 << u"&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;"_s;
    QTest::newRow("markup in the scope comes back as text")
            << u"response_type=token&client_id=app&state=s1&"_s + redirect
                    + u"&scope=%3Cb%3Eadmin%3C%2Fb%3E"_s
            << 200 << u"<dd>&lt;b&gt;admin&lt;/b&gt;</dd>"_s;
    QTest::newRow("a script in an unknown client_id comes back as text")
            << u"response_type=token&client_id=%3Cb%3Ex%3C%2Fb%3E&"_s + redirect << 400
            << u"&lt;b&gt;x&lt;/b&gt;"_s;
}

// Each row is a single GET. Redirects are compared to the last character, since applications parse
// them; pages are only searched for the text that matters, so their wording may change elsewhere.
void tst_IdentityProvider::authorize()
{
    QFETCH(QString, query);
    QFETCH(int, expectedStatus);
    QFETCH(QString, expected);

    const Answer answer = send("GET", authorizeUrl(query));
    QCOMPARE(answer.status, expectedStatus);
    verifyPageHeaders(answer);
    // The helper's checks end only the helper, so a failure in it has to stop the test here.
    if (QTest::currentTestFailed())
        return;
    if (expectedStatus == 302) {
        // Makes sure of the prefix before it is cut off below. What remains begins with "?" or
        // "#", so the comparison also proves in which part of the URL the answer travels.
        QVERIFY2(answer.location.startsWith(redirectUri), answer.location.constData());
        // Every answer names its issuer (RFC 9207, section 2).
        QCOMPARE(QString::fromUtf8(answer.location.mid(qstrlen(redirectUri))),
                 expected + QString::fromLatin1("&iss=" + issParameter()));
        return;
    }
    // An error page that also carried a Location header could still move a browser on, so a page
    // must have none.
    QVERIFY(answer.location.isEmpty());
    QVERIFY2(QString::fromUtf8(answer.body).contains(expected), answer.body.constData());
    QVERIFY(!answer.body.contains("<script"));
    QVERIFY(!answer.body.contains("<b>"));
}

// Password managers fill and save the form (WHATWG autofill), and a phone's
// browser shows the page at its own width.
void tst_IdentityProvider::pageForBrowsersAndPasswordManagers()
{
    const Answer page
            = send("GET",
                   authorizeUrl(u"response_type=token&client_id=app&state=s1&"
                                "redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback"_s));
    QCOMPARE(page.status, 200);
    const QString body = QString::fromUtf8(page.body);
    // These are searched for literally, including the order of the attributes. A change to the
    // page's template that only reorders them needs the same change here.
    for (const QString &expected :
         { uR"(<meta name="viewport" content="width=device-width, initial-scale=1">)"_s,
           uR"(<form method="post" action="/authorize">)"_s }) {
        QVERIFY2(body.contains(expected), qPrintable(expected));
    }
    // Each pattern captures one whole input tag, so the autocomplete value is looked for on the
    // field it belongs to and not just somewhere on the page. Inside this test the name password
    // means this pattern and hides the constant above.
    static const QRegularExpression username(uR"re(<input id="username"[^>]*>)re"_s);
    static const QRegularExpression password(uR"re(<input id="password"[^>]*>)re"_s);
    QVERIFY(username.match(body).captured().contains(uR"(autocomplete="username")"_s));
    QVERIFY(password.match(body).captured().contains(uR"(autocomplete="current-password")"_s));
    QVERIFY(!body.contains(uR"(autocomplete="off")"_s));
}

// Five wrong passwords end the sign-in request: the right one no longer
// gets a token for it.
void tst_IdentityProvider::failedAttemptsEndTheRequest()
{
    // The handle is read once and used for all six posts: a wrong password must leave the request
    // open under the same handle until the limit is reached.
    const QByteArray requestId = startSignIn();
    QVERIFY(!requestId.isEmpty());
    const QByteArray wrong = "request=" + requestId + "&action=signin&username=ada&password=wrong";
    // Attempts one to four show the form again with status 200. The fifth is itself answered with
    // 403 and ends the request, so the right password after it meets a handle that is no longer
    // known and gets 400.
    for (int attempt = 1; attempt < 5; ++attempt)
        QCOMPARE(send("POST", m_authorization->authorizationUrl(), wrong).status, 200);
    const Answer fifth = send("POST", m_authorization->authorizationUrl(), wrong);
    QCOMPARE(fifth.status, 403);
    QVERIFY(fifth.body.contains("Too many failed attempts."));
    const Answer right
            = send("POST", m_authorization->authorizationUrl(),
                   "request=" + requestId + "&action=signin&username=ada&password=correct+horse");
    QCOMPARE(right.status, 400);
    QVERIFY(right.location.isEmpty());
}

// A sign-in page left open past its lifetime takes no credentials.
void tst_IdentityProvider::pendingSignInExpires()
{
    // With a lifetime of zero the request has expired by the time the form is posted, and the test
    // need not wait. The page itself is still served, so there is a handle to post. init() sets
    // the ten minutes again before the next test.
    m_authorization->setPendingLifetime(std::chrono::milliseconds(0));
    const QByteArray requestId = startSignIn();
    QVERIFY(!requestId.isEmpty());
    const Answer answer
            = send("POST", m_authorization->authorizationUrl(),
                   "request=" + requestId + "&action=signin&username=ada&password=correct+horse");
    QCOMPARE(answer.status, 400);
    QVERIFY(answer.body.contains("This sign-in request is unknown or has expired."));
    QVERIFY(answer.location.isEmpty());
}

// The forms are templates: tokenEndpoint() replaces {code}, {verifier} and {challenge} once it has
// signed in, because none of them exists while the rows are being built.
void tst_IdentityProvider::tokenEndpoint_data()
{
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<QString>("error"); // empty: a token
    QTest::addColumn<bool>("replay");
    QTest::addColumn<bool>("expired");
    // The verifier that the code's challenge is made from; empty: a random one.
    QTest::addColumn<QString>("verifier");

    const QByteArray redirect = "&redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback";
    // The one request that succeeds. Most rows change a single thing in a copy of it, so that the
    // expected error can have no other cause. The copy is needed because QByteArray::replace()
    // changes the array that it is called on.
    const QByteArray right = "grant_type=authorization_code&code={code}&client_id=app"
                             "&code_verifier={verifier}"
            + redirect;
    // Keeps the rows short: replay, expired and the verifier have defaults that mean an ordinary
    // exchange with a random verifier.
    auto row = [](const char *name, const QByteArray &form, const QString &error,
                  bool replay = false, bool expired = false, const QString &verifier = {}) {
        QTest::newRow(name) << form << error << replay << expired << verifier;
    };
    row("the right verifier", right, QString());
    row("a code used twice", right, u"invalid_grant"_s, true);
    row("an expired code", right, u"invalid_grant"_s, false, true);
    // 43 letters make a verifier that is valid in form, so it is the hash that fails, with
    // invalid_grant. A value of the wrong form, such as "short" below, is refused earlier, with
    // invalid_request.
    row("a wrong verifier", QByteArray(right).replace("{verifier}", QByteArray(43, 'w')),
        u"invalid_grant"_s);
    // Whoever saw the challenge must not redeem the code with it (RFC 7636,
    // section 4.6: the server hashes the verifier).
    row("the challenge as the verifier", QByteArray(right).replace("{verifier}", "{challenge}"),
        u"invalid_grant"_s);
    // other exists and has the same redirect URI, so the refusal shows that a code belongs to the
    // client it was issued to. A client that is not registered, in the next row, gets
    // invalid_client instead.
    row("another client", QByteArray(right).replace("client_id=app", "client_id=other"),
        u"invalid_grant"_s);
    row("an unknown client", QByteArray(right).replace("client_id=app", "client_id=intruder"),
        u"invalid_client"_s);
    // The address in the exchange has to repeat the one of the authorization request; here it ends
    // in /app/other.
    row("another redirect URI", QByteArray(right).replace("%2Fcallback", "%2Fother"),
        u"invalid_grant"_s);
    row("another grant type", QByteArray(right).replace("authorization_code", "password"),
        u"unsupported_grant_type"_s);
    row("no grant type", QByteArray(right).replace("grant_type=authorization_code&", ""),
        u"invalid_request"_s);
    row("no verifier", QByteArray(right).replace("&code_verifier={verifier}", ""),
        u"invalid_request"_s);
    row("a verifier too short to be one", QByteArray(right).replace("{verifier}", "short"),
        u"invalid_request"_s);
    // RFC 7636, section 4.1: 43 to 128 characters of [A-Za-z0-9-._~]; the
    // code's challenge is made from the same verifier.
    row("a verifier of 42 characters", right, u"invalid_request"_s, false, false,
        QString(42, u'a'));
    row("a verifier of 129 characters", right, u"invalid_request"_s, false, false,
        QString(129, u'a'));
    // 42 letters and a "+" make 43 characters, so the length is right and the "+" is the only
    // fault. It is sent as %2B and reaches the server as a plus, not as a space.
    row("a verifier with a character outside the set", right, u"invalid_request"_s, false, false,
        QString(42, u'a') + u'+');
    // Everything before the padding is the request that succeeds, so the size alone decides. This
    // endpoint reports it as a JSON error with status 400, whereas the sign-in form answers a body
    // of this size with 413.
    row("an oversized body", right + "&padding=" + QByteArray(9000, 'x'), u"invalid_request"_s);
}

// POST /token (RFC 6749, sections 4.1.3, 5.1 and 5.2; RFC 7636, section 4.6).
void tst_IdentityProvider::tokenEndpoint()
{
    QFETCH(QByteArray, form);
    QFETCH(QString, error);
    QFETCH(bool, replay);
    QFETCH(bool, expired);
    QFETCH(QString, verifier);

    // A random number, usually of 19 or 20 digits, and 40 letters give about 60 characters, well
    // within the 43 to 128 allowed. The rows about malformed verifiers bring their own.
    if (verifier.isEmpty()) {
        verifier = QString::fromLatin1(
                QByteArray(QByteArray::number(QRandomGenerator::global()->generate64())
                           + QByteArray(40, 'v')));
    }
    // Has to be set before codeFor(), so that the code is issued and redeemed under the zero
    // lifetime.
    if (expired)
        m_authorization->setCodeLifetime(std::chrono::milliseconds(0));
    const QByteArray code = codeFor(verifier);
    QVERIFY(!code.isEmpty());
    // At least 128 bits of randomness (RFC 6749, section 10.10): random bytes
    // in URL-safe base64, and never the same twice.
    QVERIFY2(QRegularExpression(u"^[A-Za-z0-9_-]{22,}$"_s)
                     .match(QString::fromLatin1(code))
                     .hasMatch(),
             code.constData());
    // 22 characters of base64 carry 132 bits, which is enough for 16 whole bytes, or 128 bits. The
    // pattern above sets the least length, and this line confirms it on the decoded bytes.
    QVERIFY(QByteArray::fromBase64(code, QByteArray::Base64UrlEncoding).size() >= 16);
    // Signs in a second time with the same verifier: the codes must not be derived from the
    // challenge. The first code stays valid beside the second and is the one used below.
    QVERIFY(codeFor(verifier) != code);
    // Fills in the template. The code and the verifier are escaped as a form requires; the
    // challenge is URL-safe base64 and needs no escaping. A placeholder that the row has removed
    // is simply not found.
    const QByteArray body
            = QByteArray(form)
                      .replace("{code}", QUrl::toPercentEncoding(QString::fromLatin1(code)))
                      .replace("{verifier}", QUrl::toPercentEncoding(verifier))
                      .replace("{challenge}", CodeGrants::challengeFor(verifier).toLatin1());
    QString firstToken;
    // The first exchange must succeed and its token must work. Otherwise the 401 expected at the
    // end would prove nothing about the replay.
    if (replay) {
        const Answer first = exchange(body);
        QCOMPARE(first.status, 200);
        firstToken = first.json().value(u"access_token"_s).toString();
        QCOMPARE(profileStatusFor(firstToken), 200);
    }

    // For a replay row this is the second use of the same body. The cache headers are checked
    // before the outcome is considered, so they are required of errors as well as of tokens.
    const Answer answer = exchange(body);
    QCOMPARE(answer.cacheControl, "no-store"_ba);
    QCOMPARE(answer.pragma, "no-cache"_ba);
    const QJsonObject json = answer.json();
    if (error.isEmpty()) {
        QCOMPARE(answer.status, 200);
        QCOMPARE(json.value(u"token_type"_s).toString(), u"Bearer"_s);
        QCOMPARE(json.value(u"expires_in"_s).toInt(), 3600);
        // It answers on the REST API like an implicit-grant token.
        QCOMPARE(profileStatusFor(json.value(u"access_token"_s).toString()), 200);
        return;
    }
    // All the errors in the table come with 400, invalid_client included, and only the error code
    // tells them apart.
    QCOMPARE(answer.status, 400);
    QCOMPARE(json.value(u"error"_s).toString(), error);
    QVERIFY(!json.contains(u"access_token"_s));
    // A code that comes back takes back the token it gave (section 4.1.2).
    if (replay)
        QCOMPARE(profileStatusFor(firstToken), 401);
}

void tst_IdentityProvider::tokenEndpointTakesOnlyForms_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<int>("status");

    // There is nothing to be had at this address with GET, hence 404. The other two rows reach the
    // endpoint with the right method and are refused for their content type.
    QTest::newRow("GET") << "GET"_ba << QByteArray() << 404;
    QTest::newRow("JSON") << "POST"_ba << "application/json"_ba << 400;
    QTest::newRow("plain text") << "POST"_ba << "text/plain"_ba << 400;
}

// A code exchange that is not a form POST is not read at all (RFC 6749,
// section 3.2).
void tst_IdentityProvider::tokenEndpointTakesOnlyForms()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, contentType);
    QFETCH(int, status);

    // The form is complete and correct, so only the method or the content type can be the reason
    // for a refusal. The exchange at the end sends the same form properly and must still get a
    // token.
    const QString verifier(43, u'f');
    const QByteArray code = codeFor(verifier);
    const QByteArray form = "grant_type=authorization_code&client_id=app&code_verifier="
            + verifier.toLatin1() + "&redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback&code="
            + QUrl::toPercentEncoding(QString::fromLatin1(code));
    QUrl url = m_authorization->tokenUrl();
    // Puts the code where a careless client might, in the URL. The endpoint must not pick it up
    // from there.
    if (method == "GET")
        url.setQuery(QString::fromLatin1(form));
    const Answer answer = send(method, url, form, contentType);
    QCOMPARE(answer.status, status);
    QVERIFY(!answer.json().contains(u"access_token"_s));
    // The code was not spent by what was not read.
    QCOMPARE(exchange(form).status, 200);
}

// Cancel in the code grant answers in the query, with the state (RFC 6749,
// section 4.1.2.1).
void tst_IdentityProvider::codeGrantCancelKeepsState()
{
    // The challenge is URL-safe base64 and can be appended without escaping. This test builds the
    // request itself because codeFor() goes on to sign in, while here the form has to be
    // cancelled.
    const Answer page = send(
            "GET",
            authorizeUrl(u"response_type=code&client_id=app&state=s1&code_challenge_method=S256"
                         "&redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback&code_challenge="_s
                         + CodeGrants::challengeFor(QString(43, u'c'))));
    const Answer answer = send("POST", m_authorization->authorizationUrl(),
                               "request=" + requestHandleOf(page) + "&action=cancel");
    QCOMPARE(answer.status, 302);
    // Compared as a whole, so that nothing besides error, state and issuer comes back, and in the
    // query and not in the fragment.
    QCOMPARE(answer.location,
             QByteArray(redirectUri) + "?error=access_denied&state=s1&iss=" + issParameter());
}

void tst_IdentityProvider::refreshTokenIssued_data()
{
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<bool>("issued");

    QTest::newRow("offline_access granted") << u"app"_s << u"profile offline_access"_s << true;
    QTest::newRow("no offline_access") << u"app"_s << u"profile"_s << false;
    // offline_accessible begins with offline_access, so a plain text search in the scope would
    // find it. The scope has to be split at its spaces and compared word by word.
    QTest::newRow("a scope that only contains the word")
            << u"app"_s << u"profile offline_accessible"_s << false;
    // The scope is the same as in the first row. The difference lies in the registration of this
    // client, whose last argument is false.
    QTest::newRow("a client without offline access")
            << u"online"_s << u"profile offline_access"_s << false;
}

// A refresh token comes with the code grant only where offline access was
// granted, and never with the implicit grant (RFC 6749, section 4.2.2).
void tst_IdentityProvider::refreshTokenIssued()
{
    QFETCH(QString, clientId);
    QFETCH(QString, scope);
    QFETCH(bool, issued);

    const QString verifier(43, u'r');
    const QByteArray code = codeFor(verifier, scope, clientId);
    QVERIFY(!code.isEmpty());
    const Answer answer = exchange("grant_type=authorization_code&client_id=" + clientId.toLatin1()
                                   + "&code_verifier=" + verifier.toLatin1()
                                   + "&redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback&code="
                                   + QUrl::toPercentEncoding(QString::fromLatin1(code)));
    // The exchange succeeds in all rows: a sign-in without offline access is an ordinary one that
    // just brings no refresh token.
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().contains(u"refresh_token"_s), issued);

    const Answer page
            = send("GET",
                   authorizeUrl(u"response_type=token&state=s1&client_id="_s + clientId
                                + u"&scope="_s + QString::fromLatin1(QUrl::toPercentEncoding(scope))
                                + u"&redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback"_s));
    const Answer implicit = send("POST", m_authorization->authorizationUrl(),
                                 "request=" + requestHandleOf(page)
                                         + "&action=signin&username=ada&password=correct+horse");
    QCOMPARE(implicit.status, 302);
    // The same client and scope as above, now with the implicit grant. In the first row offline
    // access is allowed and asked for, and still no refresh token may appear in the fragment.
    const QMap<QString, QString> fragment = fragmentOf(implicit.location);
    QVERIFY(fragment.contains(u"access_token"_s));
    QVERIFY(!fragment.contains(u"refresh_token"_s));
}

void tst_IdentityProvider::refreshGrant_data()
{
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<QString>("error"); // empty: a new token
    QTest::addColumn<QString>("scope"); // granted, where a token comes
    QTest::addColumn<bool>("expired");

    // A template again: refreshGrant() puts a live refresh token of app in place of {refresh}, so
    // the rows about another or an unknown client present a token that would work for app.
    const QByteArray right = "grant_type=refresh_token&client_id=app&refresh_token={refresh}";
    QTest::newRow("a good refresh") << right << QString() << u"profile offline_access"_s << false;
    QTest::newRow("a narrower scope")
            << right + "&scope=profile" << QString() << u"profile"_s << false;
    // Decodes to "profile admin". admin was not part of the sign-in, and the whole request is
    // refused; it is not trimmed to the part that was granted.
    QTest::newRow("a wider scope")
            << right + "&scope=profile+admin" << u"invalid_scope"_s << QString() << false;
    QTest::newRow("an expired refresh token") << right << u"invalid_grant"_s << QString() << true;
    QTest::newRow("another client") << QByteArray(right).replace("client_id=app", "client_id=other")
                                    << u"invalid_grant"_s << QString() << false;
    QTest::newRow("an unknown client")
            << QByteArray(right).replace("client_id=app", "client_id=intruder")
            << u"invalid_client"_s << QString() << false;
    QTest::newRow("a refresh token never issued")
            << QByteArray(right).replace("{refresh}", "never-issued") << u"invalid_grant"_s
            << QString() << false;
    QTest::newRow("no refresh token") << "grant_type=refresh_token&client_id=app"_ba
                                      << u"invalid_request"_s << QString() << false;
    QTest::newRow("no client_id") << "grant_type=refresh_token&refresh_token={refresh}"_ba
                                  << u"invalid_request"_s << QString() << false;
    // The text replaced includes "grant_type=", so that the parameter named refresh_token stays as
    // it is and only the grant type is wrong.
    QTest::newRow("a wrong grant_type")
            << QByteArray(right).replace("grant_type=refresh_token", "grant_type=refresh")
            << u"unsupported_grant_type"_s << QString() << false;
}

// POST /token with grant_type=refresh_token (RFC 6749, section 6), rotated
// on every use (RFC 9700, section 4.14.2).
void tst_IdentityProvider::refreshGrant()
{
    QFETCH(QByteArray, form);
    QFETCH(QString, error);
    QFETCH(QString, scope);
    QFETCH(bool, expired);

    // Set before the sign-in, so that the refresh token is both issued and used under it. It stays
    // in force until the end of the row, which is why the last check for a refusal also expects
    // 400 in this case.
    if (expired)
        m_authorization->setRefreshTokenLifetime(std::chrono::seconds(0));
    const QJsonObject signedIn = signInWithOfflineAccess();
    const QString refreshToken = signedIn.value(u"refresh_token"_s).toString();
    QVERIFY(!refreshToken.isEmpty());
    // Cleared after the sign-in, so that the search below covers the refresh alone.
    m_events.clear();

    const Answer answer = exchange(
            QByteArray(form).replace("{refresh}", QUrl::toPercentEncoding(refreshToken)));
    QCOMPARE(answer.cacheControl, "no-store"_ba);
    QCOMPARE(answer.pragma, "no-cache"_ba);
    const QJsonObject json = answer.json();
    // The server may report what happened but must not write the refresh token into it, whether
    // the request succeeds or is refused.
    QVERIFY(!m_events.join(u'\n').contains(refreshToken));
    if (!error.isEmpty()) {
        QCOMPARE(answer.status, 400);
        QCOMPARE(json.value(u"error"_s).toString(), error);
        QVERIFY(!json.contains(u"access_token"_s));
        // A refusal spends nothing: the refresh token still works for its
        // own client, unless it has expired.
        QCOMPARE(refreshWith(refreshToken).status, expired ? 400 : 200);
        return;
    }
    QCOMPARE(answer.status, 200);
    QCOMPARE(json.value(u"token_type"_s).toString(), u"Bearer"_s);
    QCOMPARE(json.value(u"expires_in"_s).toInt(), 3600);
    // A request without a scope keeps the full grant, "profile offline_access"; the narrower one
    // gets just "profile". In that row too a new refresh token must come, although the narrowed
    // scope no longer names offline_access.
    QCOMPARE(json.value(u"scope"_s).toString(), scope);
    const QString accessToken = json.value(u"access_token"_s).toString();
    const QString nextRefreshToken = json.value(u"refresh_token"_s).toString();
    QCOMPARE(profileStatusFor(accessToken), 200);
    // Rotated: a new refresh token, and the old one is spent.
    QVERIFY(!nextRefreshToken.isEmpty());
    // Both tokens have to be new. Using the new refresh token once more below shows that the
    // rotation can go on.
    QVERIFY(nextRefreshToken != refreshToken);
    QVERIFY(accessToken != signedIn.value(u"access_token"_s).toString());
    QCOMPARE(refreshWith(nextRefreshToken).status, 200);
}

// A spent refresh token that comes back was seen by someone else: every
// token of that sign-in is revoked (RFC 9700, section 4.14.2).
void tst_IdentityProvider::reuseRevokesTheSignIn()
{
    // Builds a chain of two: the sign-in gives the first pair of tokens and one refresh gives the
    // second. The second access token is seen to work first, so that its 401 later is known to
    // come from the reuse.
    const QJsonObject signedIn = signInWithOfflineAccess();
    const QString firstRefresh = signedIn.value(u"refresh_token"_s).toString();
    const QJsonObject second = refreshWith(firstRefresh).json();
    const QString secondRefresh = second.value(u"refresh_token"_s).toString();
    const QString secondAccess = second.value(u"access_token"_s).toString();
    QCOMPARE(profileStatusFor(secondAccess), 200);
    // Another sign-in of the same person and client stays untouched.
    const QJsonObject otherSignIn = signInWithOfflineAccess();

    // The refresh token that was already exchanged above is sent again by its own client. The
    // answer must end both access tokens and also the second refresh token, which until now was
    // the valid one.
    const Answer reuse = refreshWith(firstRefresh);
    QCOMPARE(reuse.status, 400);
    QCOMPARE(reuse.json().value(u"error"_s).toString(), u"invalid_grant"_s);
    QCOMPARE(profileStatusFor(secondAccess), 401);
    QCOMPARE(profileStatusFor(signedIn.value(u"access_token"_s).toString()), 401);
    QCOMPARE(refreshWith(secondRefresh).status, 400);
    QCOMPARE(profileStatusFor(otherSignIn.value(u"access_token"_s).toString()), 200);
    QCOMPARE(refreshWith(otherSignIn.value(u"refresh_token"_s).toString()).status, 200);
}

// A spent refresh token that another client sends proves nothing about this
// sign-in: it is refused, and the sign-in goes on.
void tst_IdentityProvider::spentRefreshTokenOfAnotherClient()
{
    // One refresh spends the first token and leaves a current one, as in the test before. This
    // time the spent token is replayed by other, and the current tokens must survive it.
    const QJsonObject signedIn = signInWithOfflineAccess();
    const QJsonObject refreshed = refreshWith(signedIn.value(u"refresh_token"_s).toString()).json();
    const QString current = refreshed.value(u"refresh_token"_s).toString();
    QVERIFY(!current.isEmpty());

    const Answer replay = refreshWith(signedIn.value(u"refresh_token"_s).toString(), u"other"_s);
    QCOMPARE(replay.status, 400);
    QCOMPARE(replay.json().value(u"error"_s).toString(), u"invalid_grant"_s);
    QCOMPARE(profileStatusFor(refreshed.value(u"access_token"_s).toString()), 200);
    // Had the replay ended the sign-in, the current refresh token would be refused here, as it is
    // in reuseRevokesTheSignIn().
    QCOMPARE(refreshWith(current).status, 200);
}

void tst_IdentityProvider::replayedCodeEndsItsSignIn_data()
{
    QTest::addColumn<bool>("afterItsLifetime");

    QTest::newRow("at once") << false;
    QTest::newRow("after the code's lifetime") << true;
}

// A code redeemed twice was seen by someone else: every token of the sign-in
// it began goes, refresh tokens and their rotations included (RFC 6749,
// section 4.1.2; RFC 9700, section 4.5.3). A replay after the code's
// lifetime still counts as one.
void tst_IdentityProvider::replayedCodeEndsItsSignIn()
{
    QFETCH(bool, afterItsLifetime);
    // Long enough for the sign-in and the first exchange, which must fall within it, and short
    // enough for the test to sit it out. The wait below allows twice this, four seconds, before it
    // counts as failed.
    const std::chrono::seconds lifetime(2);
    if (afterItsLifetime)
        m_authorization->setCodeLifetime(lifetime);
    const QString verifier(43, u'r');
    const QByteArray code = codeFor(verifier, u"profile offline_access"_s);
    QVERIFY(!code.isEmpty());
    // Started once the code exists: it ends after the code's lifetime does.
    const QDeadlineTimer expired(lifetime);
    const QByteArray form = "grant_type=authorization_code&client_id=app&code_verifier="
            + verifier.toLatin1() + "&redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback&code="
            + QUrl::toPercentEncoding(QString::fromLatin1(code));
    // Redeems the code for the first time. The refresh that follows adds a second generation of
    // tokens, so the test can tell whether a replay reaches those as well as the ones that came
    // directly from the code.
    const QJsonObject first = exchange(form).json();
    const QString firstAccess = first.value(u"access_token"_s).toString();
    QVERIFY(!first.value(u"refresh_token"_s).toString().isEmpty());
    const QJsonObject refreshed = refreshWith(first.value(u"refresh_token"_s).toString()).json();
    const QString refreshedAccess = refreshed.value(u"access_token"_s).toString();
    QCOMPARE(profileStatusFor(refreshedAccess), 200);
    if (afterItsLifetime)
        QVERIFY(QTest::qWaitFor([&expired] { return expired.hasExpired(); }, 2 * lifetime));

    // Sends exactly the form that succeeded before. Afterwards both access tokens must be refused,
    // and so must the refresh token of the second generation.
    const Answer replay = exchange(form);
    QCOMPARE(replay.status, 400);
    QCOMPARE(replay.json().value(u"error"_s).toString(), u"invalid_grant"_s);
    QCOMPARE(profileStatusFor(firstAccess), 401);
    QCOMPARE(profileStatusFor(refreshedAccess), 401);
    const Answer refresh = refreshWith(refreshed.value(u"refresh_token"_s).toString());
    QCOMPARE(refresh.status, 400);
    QCOMPARE(refresh.json().value(u"error"_s).toString(), u"invalid_grant"_s);
}

void tst_IdentityProvider::revocation_data()
{
    QTest::addColumn<QString>("token"); // "refresh", "access", or a literal token
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("error"); // empty: 200
    QTest::addColumn<bool>("accessLives");
    QTest::addColumn<bool>("refreshLives");

    QTest::newRow("a refresh token, with its access tokens")
            << u"refresh"_s << u"app"_s << QString() << false << false;
    // Revoking an access token does not end the sign-in: the refresh token must still give new
    // ones.
    QTest::newRow("an access token") << u"access"_s << u"app"_s << QString() << false << true;
    // Nothing to revoke counts as success, as RFC 7009 has it, because the client's aim, a token
    // that does not work, is already met.
    QTest::newRow("an unknown token") << u"never-issued"_s << u"app"_s << QString() << true << true;
    // A token may be revoked only by the client it was issued to. The refusal must leave
    // everything alive, which the two true values ask for.
    QTest::newRow("another client's refresh token")
            << u"refresh"_s << u"other"_s << u"invalid_grant"_s << true << true;
    QTest::newRow("another client's access token")
            << u"access"_s << u"other"_s << u"invalid_grant"_s << true << true;
    QTest::newRow("an unknown client")
            << u"refresh"_s << u"intruder"_s << u"invalid_client"_s << true << true;
    QTest::newRow("no token") << QString() << u"app"_s << u"invalid_request"_s << true << true;
}

// POST /revoke (RFC 7009, section 2).
void tst_IdentityProvider::revocation()
{
    QFETCH(QString, token);
    QFETCH(QString, clientId);
    QFETCH(QString, error);
    QFETCH(bool, accessLives);
    QFETCH(bool, refreshLives);

    const QJsonObject signedIn = signInWithOfflineAccess();
    const QString accessToken = signedIn.value(u"access_token"_s).toString();
    // An access token issued by a refresh goes with its refresh token too.
    const QJsonObject refreshed = refreshWith(signedIn.value(u"refresh_token"_s).toString()).json();
    const QString refreshToken = refreshed.value(u"refresh_token"_s).toString();
    const QString refreshedAccess = refreshed.value(u"access_token"_s).toString();
    // Uses the pair from the refresh and not the one from the sign-in, since the first refresh
    // token is already spent. Anything but the two words, the empty string included, is passed on
    // as it is.
    const QString sent = token == "refresh"_L1 ? refreshToken
            : token == "access"_L1             ? refreshedAccess
                                               : token;

    // The hint says refresh_token in all rows, also when an access token is sent. The server must
    // find the token in spite of a hint that is wrong.
    QByteArray form = "client_id=" + clientId.toLatin1() + "&token_type_hint=refresh_token";
    if (!sent.isEmpty())
        form += "&token=" + QUrl::toPercentEncoding(sent);
    const Answer answer = post(u"/revoke"_s, form);
    QCOMPARE(answer.cacheControl, "no-store"_ba);
    if (error.isEmpty()) {
        QCOMPARE(answer.status, 200);
    } else {
        QCOMPARE(answer.status, 400);
        QCOMPARE(answer.json().value(u"error"_s).toString(), error);
    }
    QCOMPARE(profileStatusFor(refreshedAccess), accessLives ? 200 : 401);
    // In these rows the access token from the sign-in itself shares the fate of the refreshed one:
    // both go with the refresh token, or both live on when the request is refused.
    if (token == "refresh"_L1)
        QCOMPARE(profileStatusFor(accessToken), accessLives ? 200 : 401);
    // Comes last because a successful refresh rotates the token and so changes the state that the
    // other checks look at.
    QCOMPARE(refreshWith(refreshToken).status, refreshLives ? 200 : 400);
}

// GET /.well-known/oauth-authorization-server (RFC 8414, section 3.2).
void tst_IdentityProvider::metadata()
{
    QUrl url = m_authorization->issuerUrl();
    url.setPath(u"/.well-known/oauth-authorization-server"_s);
    // The address is built by hand from the well-known path and compared with what the server
    // reports, so that the two cannot drift apart.
    QCOMPARE(url, m_authorization->metadataUrl());
    const Answer answer = send("GET", url);
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.contentType, "application/json"_ba);
    const QJsonObject document = answer.json();
    const QString issuer = m_authorization->issuerUrl().toString();
    QCOMPARE(document.value(u"issuer"_s).toString(), issuer);
    QMap<QString, QString> endpoints = {
        { u"authorization_endpoint"_s, u"/authorize"_s },
        { u"token_endpoint"_s, u"/token"_s },
        { u"revocation_endpoint"_s, u"/revoke"_s },
        { u"device_authorization_endpoint"_s, u"/device_authorization"_s },
    };
    endpoints.insert(u"jwks_uri"_s, u"/jwks"_s);
    endpoints.insert(u"userinfo_endpoint"_s, u"/userinfo"_s);
    // Each endpoint must be the issuer directly followed by its path, with no slash doubled or
    // missing between them.
    for (auto it = endpoints.cbegin(); it != endpoints.cend(); ++it)
        QCOMPARE(document.value(it.key()).toString(), issuer + it.value());
    const QMap<QString, QStringList> lists = {
        { u"response_types_supported"_s, { u"code"_s, u"token"_s } },
        { u"grant_types_supported"_s,
          { u"authorization_code"_s, u"implicit"_s, u"refresh_token"_s,
            u"urn:ietf:params:oauth:grant-type:device_code"_s } },
        { u"code_challenge_methods_supported"_s, { u"S256"_s } },
        { u"token_endpoint_auth_methods_supported"_s, { u"none"_s } },
        { u"revocation_endpoint_auth_methods_supported"_s, { u"none"_s } },
        { u"scopes_supported"_s, { u"openid"_s, u"profile"_s, u"email"_s, u"offline_access"_s } },
        { u"subject_types_supported"_s, { u"public"_s } },
        { u"id_token_signing_alg_values_supported"_s, { u"RS256"_s, u"ES256"_s } },
    };
    // Lists are compared in order, so a value that is added or moved in the document has to be
    // changed here too. A key that is missing gives an empty list and fails.
    for (auto it = lists.cbegin(); it != lists.cend(); ++it)
        QCOMPARE(document.value(it.key()).toVariant().toStringList(), it.value());
    QCOMPARE(document.value(u"authorization_response_iss_parameter_supported"_s), QJsonValue(true));
    // OpenID Connect Discovery's document is the same.
    QCOMPARE(send("GET", QUrl(issuer + "/.well-known/openid-configuration"_L1)).json(), document);
    // Every URL in the document starts with the issuer.
    for (auto it = document.constBegin(); it != document.constEnd(); ++it) {
        if (it->isString() && it->toString().contains(u"://"_s))
            QVERIFY2(it->toString().startsWith(issuer), qPrintable(it.key()));
    }
}
namespace {

// The claims of a compact JWS whose signature verifies under one of the
// keys of keySet, by latchset jose; empty otherwise.
QJsonObject verifiedClaims(const QString &token, const QJsonObject &keySet)
{
    // An empty object stands for any kind of failure: not three parts, a signature that fits none
    // of the keys, or a payload that is no JSON object. Callers use it both ways, to show that a
    // token verifies and to show that it does not.
    const QStringList parts = token.split(u'.');
    if (parts.size() != 3)
        return {};
    const QByteArray keys = QJsonDocument(keySet).toJson(QJsonDocument::Compact);
    json_t *jwks = json_loadb(keys.constData(), size_t(keys.size()), 0, nullptr);
    // The library takes a JWS as a JSON object, so the three parts of the compact form are put
    // under the names that the flattened JSON form uses. json_pack() copies the strings, so the
    // temporaries behind qPrintable() may go when the statement ends.
    json_t *jws = json_pack("{s:s,s:s,s:s}", "protected", qPrintable(parts[0]), "payload",
                            qPrintable(parts[1]), "signature", qPrintable(parts[2]));
    // The null in third place means that the signature is taken from the JWS itself. The final
    // false asks for one matching key, not for all: a set with an RSA and an EC key could
    // otherwise never verify a token.
    const bool verified = jose_jws_ver(nullptr, jws, nullptr, jwks, false);
    // Both objects are released before the result is looked at, so the early return below leaks
    // nothing.
    json_decref(jws);
    json_decref(jwks);
    if (!verified)
        return {};
    // The payload is decoded only after the signature has been verified. The encoding has no
    // padding, which fromBase64() accepts.
    return QJsonDocument::fromJson(
                   QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding))
            .object();
}

QString kidOf(const QString &token)
{
    // Reads the key ID from the first part of the token without checking the signature, so it is
    // fit for comparing tokens that are verified elsewhere. A token without one gives an empty
    // string.
    return QJsonDocument::fromJson(QByteArray::fromBase64(token.section(u'.', 0, 0).toLatin1(),
                                                          QByteArray::Base64UrlEncoding))
            .object()
            .value("kid"_L1)
            .toString();
}

} // namespace

void tst_IdentityProvider::openIdTokens_data()
{
    QTest::addColumn<QString>("algorithm");
    QTest::addColumn<bool>("claimsInIdToken");

    // Each row chooses both the algorithm and the place of the personal claims, so two rows cover
    // the two values of each setting.
    QTest::newRow("RS256, with the person's claims") << u"RS256"_s << true;
    QTest::newRow("ES256, the person in UserInfo only") << u"ES256"_s << false;
}

// With openid, the code grant and each refresh give an ID token signed with
// a key of the key set; UserInfo answers for the token's person; a rotation
// signs with a new key at once and keeps the old one in the set.
void tst_IdentityProvider::openIdTokens()
{
    QFETCH(QString, algorithm);
    QFETCH(bool, claimsInIdToken);
    QVERIFY(m_authorization->signingKeys().setAlgorithm(algorithm));
    m_authorization->setClaimsInIdToken(claimsInIdToken);
    // init() resets only the lifetimes, so these two settings would otherwise pass on to the tests
    // that follow. A failing QCOMPARE returns at once, and the guard still runs then. It needs a
    // name, since a temporary would restore the settings immediately. The rotation further down is
    // not undone.
    const auto restore = qScopeGuard([this] {
        m_authorization->signingKeys().setAlgorithm(u"RS256"_s);
        m_authorization->setClaimsInIdToken(true);
    });

    const QString verifier(43, u'n');
    const QByteArray code = codeFor(verifier, u"openid profile email offline_access"_s, u"app"_s,
                                    u"n-0S6_WzA2Mj"_s);
    const QJsonObject tokens
            = exchange("grant_type=authorization_code&client_id=app&code_verifier="
                       + verifier.toLatin1()
                       + "&redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback&code="
                       + QUrl::toPercentEncoding(QString::fromLatin1(code)))
                      .json();
    const QString idToken = tokens.value("id_token"_L1).toString();
    // Fetched before the rotation and kept: it serves below as the key set of a client that has
    // not loaded the new one yet.
    const QJsonObject keySet = send("GET", m_authorization->jwksUrl()).json();
    const QJsonObject claims = verifiedClaims(idToken, keySet);
    QVERIFY2(!claims.isEmpty(), "the ID token does not verify under the key set");
    QCOMPARE(claims.value("iss"_L1).toString(), m_authorization->issuerUrl().toString());
    QCOMPARE(claims.value("aud"_L1).toString(), u"app"_s);
    // The subject is the userId from ada's profile and not the name that she signs in with.
    QCOMPARE(claims.value("sub"_L1).toString(), u"u-ada"_s);
    QCOMPARE(claims.value("nonce"_L1).toString(), u"n-0S6_WzA2Mj"_s);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Allows five seconds between the server's issuing the token and this line. The next check
    // needs no tolerance, since both times come from the same token.
    QVERIFY(qAbs(claims.value("iat"_L1).toInteger() - now) <= 5);
    QCOMPARE(claims.value("exp"_L1).toInteger(), claims.value("iat"_L1).toInteger() + 3600);
    QVERIFY(qAbs(claims.value("auth_time"_L1).toInteger() - now) <= 5);
    // The name is wanted in the ID token only when the setting says so, whereas the UserInfo
    // checks below hold in both rows.
    QCOMPARE(claims.contains("name"_L1), claimsInIdToken);

    // UserInfo, for the access token's person only.
    QNetworkRequest request(m_authorization->userInfoUrl());
    request.setRawHeader("Authorization",
                         "Bearer " + tokens.value("access_token"_L1).toString().toLatin1());
    // UserInfo belongs to the authorization server on loopback, so no proxy is used. send() cannot
    // make this request because it sets no Authorization header.
    m_manager.setProxy(QNetworkProxy::NoProxy);
    std::unique_ptr<QNetworkReply> reply(m_manager.get(request));
    QTRY_VERIFY(reply->isFinished());
    const QJsonObject userInfo = QJsonDocument::fromJson(reply->readAll()).object();
    QCOMPARE(userInfo.value("sub"_L1), claims.value("sub"_L1));
    // ada's profile has a first name and nothing more, so the full name consists of it alone and
    // equals given_name.
    QCOMPARE(userInfo.value("name"_L1).toString(), u"Ada"_s);
    QCOMPARE(userInfo.value("given_name"_L1).toString(), u"Ada"_s);
    QCOMPARE(userInfo.value("email_verified"_L1), QJsonValue(false));
    // The users' JSON has just the path /pictures/ada/small.png; UserInfo has to make it a full
    // URL under the issuer. The request that follows loads it from there without a token.
    QCOMPARE(userInfo.value("picture"_L1).toString(),
             m_authorization->issuerUrl().toString() + "/pictures/ada/small.png"_L1);
    QCOMPARE(send("GET", QUrl(userInfo.value("picture"_L1).toString())).contentType,
             "image/png"_ba);
    // Replaces the header of the earlier request, so the only difference from the one that
    // succeeded is the token.
    request.setRawHeader("Authorization", "Bearer not-a-token");
    reply.reset(m_manager.get(request));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
    QCOMPARE(reply->rawHeader("WWW-Authenticate"), "Bearer error=\"invalid_token\""_ba);

    // A rotation: the refresh's ID token is signed with the new key, without
    // a nonce, for the same person; the old key stays in the set.
    m_authorization->signingKeys().rotate();
    const QJsonObject refreshed = refreshWith(tokens.value("refresh_token"_L1).toString()).json();
    const QString refreshedIdToken = refreshed.value("id_token"_L1).toString();
    // Different key IDs show that the refreshed token names the new key, straight after the
    // rotation.
    QVERIFY(kidOf(refreshedIdToken) != kidOf(idToken));
    const QJsonObject rotatedSet = send("GET", m_authorization->jwksUrl()).json();
    // Takes the key in use before the rotation out of the old set, where the RS256 key comes first
    // and the ES256 key second, and looks for the same key in the new set.
    QVERIFY(rotatedSet.value("keys"_L1).toArray().contains(
            keySet.value("keys"_L1).toArray().at(algorithm == "RS256"_L1 ? 0 : 1)));
    const QJsonObject refreshedClaims = verifiedClaims(refreshedIdToken, rotatedSet);
    QCOMPARE(refreshedClaims.value("sub"_L1), claims.value("sub"_L1));
    QVERIFY(!refreshedClaims.contains("nonce"_L1));
    // An ID token issued before the rotation must still verify with the set published now. The new
    // token, in turn, must not verify with the old set: that proves a new key signed it and not
    // just that a new ID was written into it.
    QVERIFY(!verifiedClaims(idToken, rotatedSet).isEmpty());
    QVERIFY(verifiedClaims(refreshedIdToken, keySet).isEmpty());
}

void tst_IdentityProvider::pictures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("size"); // 0: not served

    // Both users are served both sizes, although grace's profile names no picture at all.
    for (const char *user : { "ada", "grace" }) {
        QTest::addRow("%s, small", user)
                << u"/pictures/%1/small.png"_s.arg(QLatin1StringView(user)) << 64;
        QTest::addRow("%s, large", user)
                << u"/pictures/%1/large.png"_s.arg(QLatin1StringView(user)) << 256;
    }
    QTest::newRow("a size that is not there") << u"/pictures/ada/huge.png"_s << 0;
    QTest::newRow("a user who is not there") << u"/pictures/nobody/small.png"_s << 0;
}

// The sample users' pictures, from the API host through the proxy and the
// test CA, as an application's Image loads them: without a token.
void tst_IdentityProvider::pictures()
{
    QFETCH(QString, path);
    QFETCH(int, size);

    // The request carries no Authorization header, unlike those for the profile, because an image
    // element has no way of adding one.
    m_manager.setProxy(QNetworkProxy::applicationProxy());
    std::unique_ptr<QNetworkReply> reply(m_manager.get(QNetworkRequest(
            QUrl("https://"_L1 + QLatin1StringView(IdentityProvider::apiHostName()) + path))));
    QTRY_VERIFY(reply->isFinished());
    if (size == 0) {
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
        return;
    }
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(), u"image/png"_s);
    // Pictures are the same for every token: an Image may keep them.
    QCOMPARE(reply->rawHeader("Cache-Control"), "max-age=86400"_ba);
    // A PNG whose header (IHDR) gives its width and height.
    const QByteArray png = reply->readAll();
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    // A PNG starts with 8 bytes of signature, then 4 for the length of the first chunk and 4 for
    // its type, so the width begins at byte 16 and the height 4 bytes later at 20. Both are
    // big-endian and must equal the size in pixels.
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), quint32(size));
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 20), quint32(size));
}

void tst_IdentityProvider::queryIsFormDecoded_data()
{
    QTest::addColumn<QString>("sentState");
    QTest::addColumn<QString>("state");

    // Tells the two apart in one value: "two+words%2Bplus" must become "two words+plus". Decoding
    // only the percent escapes would leave two plus signs, and turning plus into space after
    // decoding would leave none.
    QTest::newRow("+ is a space, %2B a plus") << u"two+words%2Bplus"_s << u"two words+plus"_s;
    QTest::newRow("%20 is a space") << u"two%20words"_s << u"two words"_s;
    QTest::newRow("%2B%2B") << u"%2B%2B"_s << u"++"_s;
    QTest::newRow("UTF-8") << u"%C3%A9t%C3%A9+%E2%82%AC"_s << u"\u00e9t\u00e9 \u20ac"_s;
    QTest::newRow("an escaped ampersand and equals sign") << u"a%26b%3Dc"_s << u"a&b=c"_s;
}

// The parameters of an authorization request are read as a browser's GET
// form sends them, and the state comes back as the client sent it.
void tst_IdentityProvider::queryIsFormDecoded()
{
    QFETCH(QString, sentState);
    QFETCH(QString, state);

    // The scope is sent as profile+email, so it tests the same rule on a second parameter; the
    // page must show it with a space.
    const Answer page = send(
            "GET",
            authorizeUrl(u"response_type=token&client_id=app&scope=profile+email&state="_s
                         + sentState + u"&redirect_uri=http%3A%2F%2F127.0.0.1%2Fapp%2Fcallback"_s));
    QCOMPARE(page.status, 200);
    // The page shows the state as HTML text, so the expected value is escaped before the search:
    // a&b=c stands there as a&amp;b=c.
    QVERIFY2(QString::fromUtf8(page.body).contains(u"<dd id=\"state\">"_s + state.toHtmlEscaped()
                                                   + u"</dd>"_s),
             page.body.constData());
    QVERIFY(page.body.contains("<dd>profile email</dd>"));

    const QByteArray requestId = requestHandleOf(page);
    // Cancelling is the shortest way to a redirect with the state in it and needs no valid
    // credentials.
    const Answer answer = send("POST", m_authorization->authorizationUrl(),
                               "request=" + requestId + "&action=cancel&username=&password=");
    QCOMPARE(answer.status, 302);
    QCOMPARE(fragmentOf(answer.location).value(u"state"_s), state);
}

// submit() replaces {request} with the handle of a sign-in page that it has just opened. Rows
// without the placeholder are those about a missing or invented handle.
void tst_IdentityProvider::submit_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<int>("expectedStatus");
    // For a redirect: its fragment items; for a page: text it must hold.
    QTest::addColumn<QString>("expected");

    const QByteArray form = "application/x-www-form-urlencoded";
    // The names are listed in any convenient order; submit() sorts them before it compares them,
    // and an item that is not listed makes the row fail.
    QTest::newRow("right credentials")
            << "request={request}&action=signin&username=ada&password=correct+horse"_ba << form
            << 302 << u"access_token token_type expires_in state iss"_s;
    QTest::newRow("cancel") << "request={request}&action=cancel&username=&password="_ba << form
                            << 302 << u"error state iss"_s;
    QTest::newRow("wrong password shows the page again")
            << "request={request}&action=signin&username=ada&password=wrong"_ba << form << 200
            << u"The user name or the password is not right."_s;
    // Near misses of the right password: one character short, one "!" too many, the last letter
    // changed, and nothing at all. A comparison that stopped at the shorter of the two texts would
    // accept one of them.
    for (const auto &[name, wrong] : { std::pair{ "the password cut short", "correct+hors" },
                                       std::pair{ "the password extended", "correct+horse%21" },
                                       std::pair{ "one character changed", "correct+horsf" },
                                       std::pair{ "an empty password", "" } }) {
        QTest::addRow("%s shows the page again", name)
                << "request={request}&action=signin&username=ada&password="_ba + wrong << form
                << 200 << u"The user name or the password is not right."_s;
    }
    // The message is the same as for a wrong password, so the page does not reveal which user
    // names exist.
    QTest::newRow("unknown user")
            << "request={request}&action=signin&username=nobody&password=correct+horse"_ba << form
            << 200 << u"The user name or the password is not right."_s;
    // The form is filled again with the name that was typed, inside an attribute, so the name must
    // be escaped there.
    QTest::newRow("user name reflected as text")
            << "request={request}&action=signin&username=%3Cscript%3Ex&password=wrong"_ba << form
            << 200 << u"value=\"&lt;script&gt;x\""_s;
    QTest::newRow("unknown request")
            << "request=forged&action=signin&username=ada&password=correct+horse"_ba << form << 400
            << u"This sign-in request is unknown or has expired."_s;
    QTest::newRow("no request") << "action=signin&username=ada&password=correct+horse"_ba << form
                                << 400 << u"This sign-in request is unknown or has expired."_s;
    // The handle and the credentials are right and would sign ada in, so only the size can cause
    // the refusal.
    QTest::newRow("oversized body")
            << "request={request}&action=signin&username=ada&password=correct+horse&padding="_ba
                    + QByteArray(9000, 'x')
            << form << 413 << u"The form is too large."_s;
    QTest::newRow("not a form") << R"({"request":"{request}","username":"ada"})"_ba
                                << "application/json"_ba << 415
                                << u"must be sent as application/x-www-form-urlencoded"_s;
}

void tst_IdentityProvider::submit()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(int, expectedStatus);
    QFETCH(QString, expected);

    const QByteArray requestId = startSignIn();
    QVERIFY(!requestId.isEmpty());
    // Leaves only the events of the submission itself for the searches below.
    m_events.clear();
    const Answer answer = send("POST", m_authorization->authorizationUrl(),
                               QByteArray(body).replace("{request}", requestId), contentType);
    QCOMPARE(answer.status, expectedStatus);
    verifyPageHeaders(answer);
    if (QTest::currentTestFailed())
        return;
    if (expectedStatus == 302) {
        // The "#" after the address shows that the implicit grant answers in the fragment, for a
        // token and for a cancelled sign-in alike.
        QVERIFY2(answer.location.startsWith(QByteArray(QByteArray(redirectUri) + "#")),
                 answer.location.constData());
        const QMap<QString, QString> items = fragmentOf(answer.location);
        // QMap::keys() comes sorted, so the expected names are put in the same order:
        // access_token, expires_in, iss, state, token_type.
        QStringList expectedKeys = expected.split(u' ');
        expectedKeys.sort();
        QCOMPARE(items.keys(), expectedKeys);
        QCOMPARE(items.value(u"state"_s), u"s1"_s);
        QCOMPARE(items.value(u"iss"_s), m_authorization->issuerUrl().toString());
        if (items.contains(u"error"_s)) {
            QCOMPARE(items.value(u"error"_s), u"access_denied"_s);
        } else {
            // 22 random bytes in standard base64, form-encoded in the fragment.
            const QString token = items.value(u"access_token"_s);
            // 22 bytes are seven groups of three and one byte over: 28 characters, then 2 more and
            // "==", which is where the 30 and the padding in the pattern come from.
            QVERIFY2(QRegularExpression(u"^[A-Za-z0-9+/]{30}==$"_s).match(token).hasMatch(),
                     qPrintable(token));
            // Every value form-encoded: "+", "/" and "=" travel escaped.
            QVERIFY(answer.location.contains(
                    QByteArray("#access_token=" + QUrl::toPercentEncoding(token) + '&')));
            QCOMPARE(items.value(u"token_type"_s), u"Bearer"_s);
            QCOMPARE(items.value(u"expires_in"_s), u"3600"_s);
            // The token goes to the application alone; what the server reports about the sign-in
            // must not contain it.
            QVERIFY(!m_events.join(u'\n').contains(token));
        }
        // A request is answered once.
        const Answer again = send("POST", m_authorization->authorizationUrl(),
                                  QByteArray(body).replace("{request}", requestId), contentType);
        // The same body with the same handle: the redirect has used the request up, whether it
        // brought a token or the cancellation.
        QCOMPARE(again.status, 400);
    } else {
        QVERIFY(answer.location.isEmpty());
        QVERIFY2(QString::fromUtf8(answer.body).contains(expected), answer.body.constData());
        // Several of these rows send the right password and still get a page, so this would notice
        // a form that is filled again with the password or an error page that quotes the body,
        // decoded or not.
        QVERIFY(!answer.body.contains("correct horse"));
        QVERIFY(!answer.body.contains("correct+horse"));
    }
    QVERIFY(!m_events.join(u'\n').contains("correct horse"_L1));
}

// The last two columns hold the exact bytes of the two API answers. The keys are in alphabetical
// order because QJsonObject writes them so, not in the order of usersJson.
void tst_IdentityProvider::issuedTokensOnTheApi_data()
{
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("userPassword");
    QTest::addColumn<int>("tokenLifetime");
    QTest::addColumn<bool>("useIssuedToken");
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<QByteArray>("expectedProfile");
    QTest::addColumn<QByteArray>("expectedAnalytics");

    // The picture's path from usersJson must come back as a URL on the API's host, whereas
    // UserInfo gives the same picture under the issuer.
    QTest::newRow("ada's token")
            << u"ada"_s << QString::fromLatin1(password) << 3600 << true << 200
            << R"({"firstName":"Ada","profileImages":)"
               R"({"small":"https://api.identity.example/pictures/ada/small.png"},)"
               R"("userId":"u-ada"})"_ba
            << R"({"analyticsId":"an-ada"})"_ba;
    QTest::newRow("grace's token") << u"grace"_s << u"battery staple"_s << 3600 << true << 200
                                   << R"({"firstName":"Grace","userId":"u-grace"})"_ba
                                   << R"({"analyticsId":"an-grace"})"_ba;
    // A lifetime of zero: the sign-in still succeeds and gives a token, but the API must refuse it
    // at its first use.
    QTest::newRow("expired token") << u"ada"_s << QString::fromLatin1(password) << 0 << true << 401
                                   << QByteArray() << QByteArray();
    QTest::newRow("a token never issued") << u"ada"_s << QString::fromLatin1(password) << 3600
                                          << false << 401 << QByteArray() << QByteArray();
}

void tst_IdentityProvider::issuedTokensOnTheApi()
{
    QFETCH(QString, userName);
    QFETCH(QString, userPassword);
    QFETCH(int, tokenLifetime);
    QFETCH(bool, useIssuedToken);
    QFETCH(int, expectedStatus);
    QFETCH(QByteArray, expectedProfile);
    QFETCH(QByteArray, expectedAnalytics);

    // Set before the sign-in, since it has to apply to the token issued there.
    m_authorization->setTokenLifetime(tokenLifetime);
    const QString issued = signInAs(userName, userPassword);
    QVERIFY(!issued.isEmpty());
    // The sign-in takes place in all rows. In the last one its token is set aside and an invented
    // one is sent, so a live token exists on the server while the unknown one is refused.
    const QByteArray token = useIssuedToken ? issued.toLatin1() : "never-issued"_ba;
    const QString api = "https://"_L1 + QLatin1StringView(IdentityProvider::apiHostName());
    // One token is used on both paths, so each row proves that profile and analytics agree about
    // whose token it is and whether it is still valid.
    for (const auto &[path, expectedBody] :
         { std::pair{ QLatin1StringView(Hv::Local::profilePath), expectedProfile },
           std::pair{ QLatin1StringView(Hv::Local::analyticsPath), expectedAnalytics } }) {
        QNetworkRequest request(QUrl(api + path));
        request.setRawHeader("Authorization", "Bearer " + token);
        m_manager.setProxy(QNetworkProxy::applicationProxy());
        std::unique_ptr<QNetworkReply> reply(m_manager.get(request));
        QTRY_VERIFY(reply->isFinished());
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                 expectedStatus);
        // A refusal must name invalid_token in its header, as a client tells from it that the
        // token, and not the request, is at fault.
        if (expectedStatus == 401) {
            QCOMPARE(reply->rawHeader("WWW-Authenticate"), R"(Bearer error="invalid_token")"_ba);
        } else {
            QCOMPARE(reply->readAll(), expectedBody);
        }
    }
}

void tst_IdentityProvider::usersFile_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("expectedError");

    // The expected texts are fragments of the message, so the parser may add more, such as the
    // position of a syntax error.
    QTest::newRow("not JSON") << "users: ada"_ba << u"not JSON"_s;
    QTest::newRow("truncated") << R"({"users": [)"_ba << u"not JSON"_s;
    QTest::newRow("no users array")
            << R"({"people": []})"_ba << u"no \"users\" array with at least one user"_s;
    QTest::newRow("empty users array")
            << R"({"users": []})"_ba << u"no \"users\" array with at least one user"_s;
    // Valid JSON, but with the list at the top where an object with a users key belongs; it gets
    // the same message as a missing array.
    QTest::newRow("top level is an array")
            << R"([{"userName": "ada"}])"_ba << u"no \"users\" array with at least one user"_s;
    // Users are counted from 1 in the message, so the first entry is user 1.
    QTest::newRow("user without a password")
            << R"({"users": [{"userName": "ada", "profile": {}}]})"_ba
            << u"user 1 needs a \"userName\", a \"password\" and a \"profile\" object"_s;
    QTest::newRow("profile not an object")
            << R"({"users": [{"userName": "ada", "password": "p", "profile": "ada"}]})"_ba
            << u"user 1 needs a \"userName\", a \"password\" and a \"profile\" object"_s;
    // The passwords differ, so it is the name alone that must be unique. With two entries for ada
    // it would be unclear which of them a sign-in means.
    QTest::newRow("user name twice")
            << R"({"users": [{"userName": "ada", "password": "p", "profile": {}},
                             {"userName": "ada", "password": "q", "profile": {}}]})"_ba
            << u"the user name \"ada\" occurs twice"_s;
}

void tst_IdentityProvider::usersFile()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, expectedError);

    QString error;
    // The parser reports failure through an empty optional and the reason through the string. Both
    // are checked, so that a file is refused for the reason the row is about.
    QVERIFY(!UserDirectory::fromJson(json, &error));
    QVERIFY2(error.contains(expectedError), qPrintable(error));
}

HV_TEST_GUILESS_MAIN(tst_IdentityProvider)

#include "tst_identityprovider.moc"
