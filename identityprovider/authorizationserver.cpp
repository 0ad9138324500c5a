// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "authorizationserver.h"
#include "formdata.h"
#include "pages.h"
#include "savedstate.h"

#include <QtCore/qjsonarray.h>
#include <QtCore/qrandom.h>
#include <QtCore/qregularexpression.h>
#include <QtHttpServer/qhttpserverrequest.h>
#include <QtHttpServer/qhttpserverresponse.h>
#include <QtNetwork/qhttpheaders.h>
#include <QtNetwork/qsslserver.h>
#include <QtNetwork/qtcpserver.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace Hv::Local {

namespace {

// The wrong passwords that one sign-in request takes: the first four show the page again, the
// fifth ends the request.
constexpr int maximumFailedAttempts = 5;

// An access token of 22 random bytes in standard base64: it always ends in
// "==" and mostly holds "+" or "/", so a client's form decoding is exercised.
QString newAccessToken()
{
    // Left uninitialized because the next line fills every byte. 22 is 7 * 3 + 1, and the one byte
    // left over is what gives the "==": the token has 32 characters.
    QByteArray data(22, Qt::Uninitialized);
    // The system's generator is cryptographically secure, which a bearer token needs: whoever can
    // name it can use it.
    QRandomGenerator::system()->generate(data.begin(), data.end());
    return QString::fromLatin1(data.toBase64());
}

// Where the tokens cannot be kept, for a person.
QHttpServerResponse unsavedPage()
{
    return errorPage(QHttpServerResponse::StatusCode::ServiceUnavailable,
                     u"The sign-in cannot be saved just now. Try again later."_s);
}

} // namespace

// Connects each path to its handler; nothing is served until listen() or listenEncrypted() binds a
// socket. The lambdas capture this, which is sound because the HTTP server is a member and does
// not outlive the object. The POST handlers for /authorize, /token and /revoke go through
// keepingTokens(), the other routes answer directly.
AuthorizationServer::AuthorizationServer(UserDirectory users, QObject *parent)
    : QObject(parent), m_users(std::move(users))
{
    m_server.route(u"/authorize"_s, QHttpServerRequest::Method::Get,
                   [this](const QHttpServerRequest &request) { return authorize(request); });
    // The endpoints that issue, rotate or revoke tokens answer once those
    // are kept.
    const auto keeping = [this](Handler handle, QHttpServerResponse (*unsaved)()) {
        // Captures the handler and the fallback by value, since the route calls this long after
        // the constructor has returned. The fallback differs by audience: a page for a person at
        // /authorize, unsavedAnswer for the clients at /token and /revoke.
        return [this, handle, unsaved](const QHttpServerRequest &request) {
            return keepingTokens(handle, request, unsaved);
        };
    };
    m_server.route(u"/authorize"_s, QHttpServerRequest::Method::Post,
                   keeping(&AuthorizationServer::submit, unsavedPage));
    m_server.route(u"/token"_s, QHttpServerRequest::Method::Post,
                   keeping(&AuthorizationServer::token, unsavedAnswer));
    m_server.route(u"/revoke"_s, QHttpServerRequest::Method::Post,
                   keeping(&AuthorizationServer::revoke, unsavedAnswer));
    // The same metadata under both well-known names, that of OAuth and that of OpenID Connect, so
    // that a client finds it by either.
    m_server.route(u"/.well-known/oauth-authorization-server"_s, QHttpServerRequest::Method::Get,
                   [this] { return metadata(); });
    m_server.route(u"/.well-known/openid-configuration"_s, QHttpServerRequest::Method::Get,
                   [this] { return metadata(); });
    m_server.route(u"/jwks"_s, QHttpServerRequest::Method::Get, [this] { return keySet(); });
    m_server.route(u"/userinfo"_s,
                   QHttpServerRequest::Method::Get | QHttpServerRequest::Method::Post,
                   [this](const QHttpServerRequest &request) { return userInfo(request); });
    // Each placeholder matches one path segment. The captured values are not used: picture() works
    // from the request itself.
    m_server.route(u"/pictures/<arg>/<arg>"_s, QHttpServerRequest::Method::Get,
                   [this](const QString &, const QString &, const QHttpServerRequest &request) {
                       return picture(request);
                   });
    m_server.route(
            u"/device_authorization"_s, QHttpServerRequest::Method::Post,
            [this](const QHttpServerRequest &request) { return deviceAuthorization(request); });
    m_server.route(u"/device"_s, QHttpServerRequest::Method::Get,
                   [this](const QHttpServerRequest &request) { return devicePage(request); });
    m_server.route(u"/device"_s, QHttpServerRequest::Method::Post,
                   [this](const QHttpServerRequest &request) { return deviceSubmit(request); });
    m_server.route(u"/signin.css"_s, QHttpServerRequest::Method::Get, [] {
        return QHttpServerResponse("text/css; charset=utf-8", QByteArray(pageStyleSheet));
    });
}

AuthorizationServer::~AuthorizationServer() = default;

// Registering a client_id again replaces its redirect URI and its offline access.
void AuthorizationServer::registerClient(const QString &clientId, const QString &redirectUri,
                                         bool offlineAccess)
{
    m_clients.insert(clientId, { redirectUri, offlineAccess });
}

// Port 0 lets the system choose a free port. On failure nothing is left behind, and the address
// and port that issuerUrl() reports stay as they were.
bool AuthorizationServer::listen(const QHostAddress &address, quint16 port)
{
    auto *tcpServer = new QTcpServer(this);
    // The HTTP server takes over the socket server only when bind() succeeds; until then it has to
    // be deleted here.
    if (!tcpServer->listen(address, port) || !m_server.bind(tcpServer)) {
        delete tcpServer;
        return false;
    }
    m_address = address;
    // Read back from the socket rather than copied from the argument, which may have been 0.
    m_port = tcpServer->serverPort();
    return true;
}

// Listens on a free loopback port and returns it, or 0 on failure. The address and port behind
// issuerUrl() are not touched, so without a configured issuer the URL stays the plain HTTP one.
quint16 AuthorizationServer::listenEncrypted(const QSslConfiguration &configuration)
{
    auto *tlsServer = new QSslServer(this);
    tlsServer->setSslConfiguration(configuration);
    if (!tlsServer->listen(QHostAddress::LocalHost, 0) || !m_server.bind(tlsServer)) {
        delete tlsServer;
        return 0;
    }
    return tlsServer->serverPort();
}

QUrl AuthorizationServer::issuerUrl() const
{
    // A configured issuer wins over the address listened on, for instance where clients reach the
    // server under another name.
    if (m_issuerUrl.isValid())
        return m_issuerUrl;
    QUrl url;
    url.setScheme(u"http"_s);
    url.setHost(m_address.toString());
    url.setPort(m_port);
    return url;
}

// Replaces the whole path of the issuer URL, so a path in a configured issuer does not become a
// prefix: "/idp" and "/token" give "/token".
QUrl AuthorizationServer::endpointUrl(QStringView path) const
{
    QUrl url = issuerUrl();
    url.setPath(path.toString());
    return url;
}

// Null for an unknown or expired token. Expiry is checked here as well, because dropExpired() runs
// only at certain requests and an expired entry can still be in the table. The pointer refers into
// the user directory and is not the caller's to delete.
const User *AuthorizationServer::userForToken(QByteArrayView token) const
{
    // The table is keyed by digest, so the token presented is digested in the same way before the
    // lookup.
    const auto it = m_tokens.constFind(tokenDigest(QString::fromLatin1(token)));
    if (it == m_tokens.cend() || it->expiry.hasExpired())
        return nullptr;
    return m_users.find(it->userName);
}

// The registered one exactly, or, for a loopback one, the same on any port.
bool AuthorizationServer::isRegisteredRedirect(const QString &clientId,
                                               const QString &redirectUri) const
{
    const auto client = m_clients.constFind(clientId);
    if (client == m_clients.cend())
        return false;
    // A comparison of the strings as they are, without normalizing: a different case or a trailing
    // slash is a different URI.
    if (redirectUri == client->redirectUri)
        return true;
    // Strict mode makes a malformed URI invalid where the tolerant mode would repair it, so a URI
    // that needs correcting cannot match.
    const QUrl registered(client->redirectUri, QUrl::StrictMode);
    const QUrl given(redirectUri, QUrl::StrictMode);
    // Only a plain http URI on a literal loopback address, registered without a port, leaves the
    // port open. The name "localhost" does not count.
    const bool loopback = registered.scheme() == "http"_L1 && registered.port() == -1
            && (registered.host() == "127.0.0.1"_L1 || registered.host() == "::1"_L1);
    // The port is taken off the given URI, and the rest must equal the registered one: with
    // "/callback" registered, port 53211 and "/callback" match, while "/callback2" or an added
    // query does not.
    return loopback && given.isValid() && given.port() != -1
            && given.adjusted(QUrl::RemovePort) == registered;
}

// Returns the token itself, which is not kept: the table gets only its digest, with the user, the
// client and the expiry. It does not mark the tokens as changed; that is left to the caller, as
// submit() does.
QString AuthorizationServer::issueToken(const QString &userName, const QString &clientId)
{
    const QString token = newAccessToken();
    m_tokens.insert(tokenDigest(token),
                    { userName, clientId, QDeadlineTimer(std::chrono::seconds(m_tokenLifetime)) });
    return token;
}

// Removes expired sign-in requests and access tokens. Handlers call it first, so that an entry
// they find afterwards was still valid at that moment.
void AuthorizationServer::dropExpired()
{
    m_pending.removeIf([](const auto &entry) { return entry.value().expiry.hasExpired(); });
    m_tokens.removeIf([](const auto &entry) { return entry.value().expiry.hasExpired(); });
}

// The whole state to keep, not just the latest change. Access tokens go in as digests, so the
// saved data holds none that could be presented.
QJsonObject AuthorizationServer::saveTokens() const
{
    QJsonArray accessTokens;
    for (auto it = m_tokens.cbegin(); it != m_tokens.cend(); ++it) {
        // Expired entries may still be in the table, since this does not clean it up.
        if (it->expiry.hasExpired())
            continue;
        accessTokens.append(QJsonObject{ { u"digest"_s, savedDigest(it.key()) },
                                         { u"user"_s, it->userName },
                                         { u"client"_s, it->clientId },
                                         { u"expires"_s, savedDeadline(it->expiry) } });
    }
    return { { u"accessTokens"_s, accessTokens },
             { u"refreshTokenFamilies"_s, m_refreshTokens.save() } };
}

// The counterpart of saveTokens(). It adds to the tables without clearing them; a missing key
// reads as an empty array and restores nothing.
void AuthorizationServer::restoreTokens(const QJsonObject &saved)
{
    for (const QJsonValue &value : saved.value(u"accessTokens"_s).toArray()) {
        const QJsonObject token = value.toObject();
        const QByteArray digest = restoredDigest(token.value(u"digest"_s));
        // An entry without a usable digest is skipped, and the others are still restored.
        if (!digest.isEmpty()) {
            m_tokens.insert(digest,
                            { token.value(u"user"_s).toString(),
                              token.value(u"client"_s).toString(),
                              restoredDeadline(token.value(u"expires"_s)) });
        }
    }
    m_refreshTokens.restore(saved.value(u"refreshTokenFamilies"_s).toArray());
    // Time went on while the state was stored, so tokens that have expired since are dropped at
    // once.
    dropExpired();
}

// Runs a handler as a transaction: its answer goes out only when the tokens it changed are stored.
// Otherwise the tables go back to what they were and the client gets the fallback, so that no
// client holds a token that a restart would forget.
QHttpServerResponse AuthorizationServer::keepingTokens(Handler handle,
                                                       const QHttpServerRequest &request,
                                                       QHttpServerResponse (*unsaved)())
{
    // Without a store the tokens live in memory only, and there is nothing to wait for or undo.
    if (!m_tokenStore)
        return (this->*handle)(request);
    // What the request may change, to put back where it cannot be kept.
    TokenState before{ m_tokens, m_refreshTokens, m_codes, m_devices };
    // Cleared before each run, or a change made by an earlier request would count as this one's.
    m_tokensChanged = false;
    QHttpServerResponse answer = (this->*handle)(request);
    // The store is called only after a change: a refused password, for example, writes nothing. It
    // must return true once the state is kept.
    if (!m_tokensChanged || m_tokenStore(saveTokens()))
        return answer;
    // The codes and device requests go back together with the tokens. A code that was used up by
    // this request is then valid again, and the client can repeat the exchange.
    m_tokens = std::move(before.tokens);
    m_refreshTokens = std::move(before.refreshTokens);
    m_codes = std::move(before.codes);
    m_devices = std::move(before.devices);
    Q_EMIT event(u"the tokens cannot be saved: request answered with 503"_s);
    return unsaved();
}

// Checks the request in an order that decides where an error may go. Repeated parameters, an
// unknown client or an unregistered redirect URI give an error page; only after these checks is
// the redirect URI used to send errors to the application. A request that passes is recorded as
// pending, and submit() later finds it by its handle.
QHttpServerResponse AuthorizationServer::authorize(const QHttpServerRequest &request)
{
    dropExpired();
    // The parameters are form-encoded (RFC 6749, appendix B), as a browser
    // sends a GET form: "+" is a space, "%2B" a plus.
    const QList<std::pair<QString, QString>> query
            = parseForm(request.url().query(QUrl::FullyEncoded).toUtf8());
    // Parameters must not repeat (RFC 6749, section 3.1).
    for (const QString &name :
         { u"response_type"_s, u"client_id"_s, u"redirect_uri"_s, u"state"_s, u"scope"_s }) {
        // Counted over the decoded names, so that two spellings of one name count as a repetition.
        if (std::count_if(query.cbegin(), query.cend(),
                          [&name](const auto &item) { return item.first == name; })
            > 1) {
            return errorPage(QHttpServerResponse::StatusCode::BadRequest,
                             u"The parameter %1 occurs more than once."_s.arg(name));
        }
    }
    auto value = [&query](const QString &name) { return formValue(query, name); };
    PendingAuthorization pending{ value(u"client_id"_s),
                                  value(u"redirect_uri"_s),
                                  value(u"state"_s),
                                  value(u"scope"_s),
                                  QDeadlineTimer(m_pendingLifetime),
                                  0,
                                  QString(),
                                  value(u"nonce"_s) };

    // Without a registered client and its exact redirect URI there is nobody
    // to send an answer to (section 4.2.2.1): an error page, never a redirect.
    const auto client = m_clients.constFind(pending.clientId);
    if (pending.clientId.isEmpty() || client == m_clients.cend()) {
        Q_EMIT event(u"authorization refused: unknown client"_s);
        return errorPage(QHttpServerResponse::StatusCode::BadRequest,
                         u"The application (client_id \"%1\") is not registered here."_s.arg(
                                 pending.clientId));
    }
    if (!isRegisteredRedirect(pending.clientId, pending.redirectUri)) {
        Q_EMIT event(u"authorization refused: redirect URI not registered for %1"_s.arg(
                pending.clientId));
        return errorPage(QHttpServerResponse::StatusCode::BadRequest,
                         u"The redirect URI \"%1\" is not the one registered for %2."_s.arg(
                                 pending.redirectUri, pending.clientId));
    }

    // No response type at all is a malformed request, while one that is not known gets its own
    // error further down. Both answers go into the fragment, as the flow is not known to be the
    // code flow.
    const QString responseType = value(u"response_type"_s);
    if (responseType.isEmpty())
        return redirectWithAnswer(pending, { { u"error"_s, u"invalid_request"_s } }, false);
    if (responseType == "code"_L1) {
        // PKCE with S256 only (RFC 7636, sections 4.3 and 4.4.1; RFC 9700,
        // section 2.1.1): a challenge is BASE64URL(SHA-256), 43 characters.
        static const QRegularExpression challengeForm(u"^[A-Za-z0-9_-]{43}$"_s);
        // Stored only for the code flow. From here on, a challenge that is not empty is what tells
        // the rest of the server that the answer is a code in the query.
        pending.codeChallenge = value(u"code_challenge"_s);
        // A SHA-256 value has 256 bits, and at 6 bits a character that takes 43 characters without
        // padding. An empty challenge fails the pattern too, so no code request is recorded
        // without one.
        if (value(u"code_challenge_method"_s) != "S256"_L1
            || !challengeForm.match(pending.codeChallenge).hasMatch()) {
            Q_EMIT event(u"authorization refused for %1: no S256 code challenge"_s.arg(
                    pending.clientId));
            return redirectWithAnswer(pending, { { u"error"_s, u"invalid_request"_s } }, true);
        }
    } else if (responseType != "token"_L1) {
        return redirectWithAnswer(pending, { { u"error"_s, u"unsupported_response_type"_s } },
                                  false);
    }

    // The handle is the key of the record and the only link between the page and the request, so
    // it has to be unguessable.
    const QByteArray requestId = randomHandle(16);
    m_pending.insert(requestId, pending);
    Q_EMIT event(u"sign-in page for %1"_s.arg(pending.clientId));
    // The first showing: no user name to fill in and no error message.
    return signInPage(requestId, pending, QString(), QString());
}

// Takes the sign-in form. Cancelling, a successful sign-in and the last failed attempt each remove
// the pending request; a wrong password before that keeps it and shows the page again.
QHttpServerResponse AuthorizationServer::submit(const QHttpServerRequest &request)
{
    dropExpired();
    // Refused forms are answered before anything in the body is read. The response can be moved
    // but not copied, hence the move out of the optional.
    if (std::optional<QHttpServerResponse> refusal = refusedForm(request))
        return std::move(*refusal);
    const QList<std::pair<QString, QString>> form = parseForm(request.body());
    // The form names its request by an opaque handle; everything else about
    // the request comes from this server's own record of it.
    const QByteArray requestId = formValue(form, u"request").toLatin1();
    const auto it = m_pending.find(requestId);
    // Also reached when a form is sent again after its request was completed, for example with the
    // browser's back button.
    if (requestId.isEmpty() || it == m_pending.end()) {
        return errorPage(QHttpServerResponse::StatusCode::BadRequest,
                         u"This sign-in request is unknown or has expired. Start again from "
                         "the application."_s);
    }
    // A copy, because the entry is erased below while its values are still needed for the answer.
    const PendingAuthorization pending = *it;

    // Checked before the password, so that cancelling works with empty fields and does not count
    // as a failed attempt.
    if (formValue(form, u"action") == "cancel"_L1) {
        m_pending.erase(it);
        Q_EMIT event(u"sign-in cancelled for %1"_s.arg(pending.clientId));
        return redirectWithAnswer(pending, { { u"error"_s, u"access_denied"_s } },
                                  !pending.codeChallenge.isEmpty());
    }

    const QString userName = formValue(form, u"username");
    const User *user = m_users.authenticate(userName, formValue(form, u"password"));
    if (!user) {
        Q_EMIT event(u"sign-in refused: wrong user name or password"_s);
        // Counts in the stored entry, not in the copy above, which would lose the count with this
        // call. With a limit of 5, the count goes from 4 to 5 at the fifth failure and the request
        // ends.
        if (++it->failedAttempts >= maximumFailedAttempts) {
            m_pending.erase(it);
            return errorPage(QHttpServerResponse::StatusCode::Forbidden,
                             u"Too many failed attempts. Start again from the application."_s);
        }
        // The same handle again, so the next attempt continues this request. The user name is
        // filled in; the password is not sent back.
        return signInPage(requestId, *it, userName,
                          u"The user name or the password is not right."_s);
    }

    // Removed before anything is issued: one request yields at most one code or token, however
    // often the form is sent.
    m_pending.erase(it);
    Q_EMIT event(u"signed in %1 for %2"_s.arg(user->userName, pending.clientId));
    if (!pending.codeChallenge.isEmpty()) {
        // The code is tied to the client, redirect URI and challenge of the recorded request, none
        // of which the form could have changed.
        const QByteArray code = m_codes.issue(user->userName, pending.clientId, pending.redirectUri,
                                              pending.codeChallenge, pending.scope, pending.nonce);
        return redirectWithAnswer(pending, { { u"code"_s, QString::fromLatin1(code) } }, true);
    }
    // Without a challenge this is the implicit flow: the token goes straight into the redirect.
    const QString accessToken = issueToken(user->userName, pending.clientId);
    // Tells keepingTokens() to store the state before this answer leaves. Without it the token
    // would work only until a restart.
    markTokensChanged();
    return redirectWithAnswer(pending,
                              { { u"access_token"_s, accessToken },
                                { u"token_type"_s, u"Bearer"_s },
                                { u"expires_in"_s, QString::number(m_tokenLifetime) } },
                              false);
}

// Builds the page for the first showing and for each retry. The request's values are shown for
// information; the form sends back only the handle, the user name, the password and the button
// pressed.
QHttpServerResponse AuthorizationServer::signInPage(const QByteArray &requestId,
                                                    const PendingAuthorization &pending,
                                                    const QString &userName,
                                                    const QString &message) const
{
    // The paragraph is left out altogether when there is no message, so its presence on the page
    // means that an attempt failed.
    const QString error = message.isEmpty()
            ? QString()
            : uR"(<p class="error" id="error">%1</p>)"_s.arg(message.toHtmlEscaped());
    // Values that come from the request or the person are HTML-escaped, or they could break out of
    // the text or the attribute they stand in. One arg() call with all values fills the places in
    // a single pass, so a "%2" inside a state stays text and is not replaced.
    const QString html = uR"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><title>Sign in</title>
<link rel="stylesheet" href="/signin.css"></head>
<body><main>
<h1>Sign in</h1>
<p class="client" id="client">%1 asks you to sign in.</p>
%2
<form method="post" action="/authorize">
<input type="hidden" name="request" value="%3">
<label for="username">User name</label>
<input id="username" name="username" value="%4" autocapitalize="none" autocomplete="username">
<label for="password">Password</label>
<input id="password" name="password" type="password" autocomplete="current-password">
<div class="buttons">
<button class="primary" id="signin" type="submit" name="action" value="signin">Sign in</button>
<button class="secondary" id="cancel" type="submit" name="action" value="cancel">Cancel</button>
</div>
</form>
<dl id="details">
<dt>Client</dt><dd>%5</dd>
<dt>Redirect URI</dt><dd>%6</dd>
<dt>Scope</dt><dd>%7</dd>
<dt>State</dt><dd id="state">%8</dd>
</dl>
</main></body></html>
)"_s.arg(pending.clientId.toHtmlEscaped(), error, QString::fromLatin1(requestId),
         userName.toHtmlEscaped(), pending.clientId.toHtmlEscaped(),
         pending.redirectUri.toHtmlEscaped(), pending.scope.toHtmlEscaped(),
         pending.state.toHtmlEscaped());
    QHttpServerResponse response("text/html; charset=utf-8", html.toUtf8());
    addPageHeaders(response);
    return response;
}

// Sends the browser back to the application with the items, the state and the issuer. It must be
// called only after isRegisteredRedirect() has accepted the redirect URI, since it goes wherever
// the request says.
QHttpServerResponse AuthorizationServer::redirectWithAnswer(
        const PendingAuthorization &pending, const QList<std::pair<QString, QString>> &items,
        bool inQuery)
{
    QList<std::pair<QString, QString>> answer = items;
    // The state is returned unchanged, and only when the client sent one, so that the client can
    // match the answer to its request.
    if (!pending.state.isEmpty())
        answer.append({ u"state"_s, pending.state });
    // Whose answer it is, against mix-ups of providers (RFC 9207).
    answer.append({ u"iss"_s, issuerUrl().toString() });
    // A code answer goes into the query, which the browser sends to the application's listener; a
    // token answer goes into the fragment, which browsers do not send to a server. A redirect URI
    // ending in "/cb" gets "?code=...", one ending in "/cb?x=1" gets "&code=...".
    const QByteArray separator = !inQuery ? "#" : QUrl(pending.redirectUri).hasQuery() ? "&" : "?";
    QHttpServerResponse response(QHttpServerResponse::StatusCode::Found);
    QHttpHeaders headers;
    // The redirect URI is used as the client gave it, including the port of its loopback listener.
    headers.append(QHttpHeaders::WellKnownHeader::Location,
                   pending.redirectUri.toUtf8() + separator + formEncode(answer));
    // The Location carries a code or a token, so the response must not stay in a cache, and the
    // next header keeps the address from being passed on as a referrer.
    headers.append(QHttpHeaders::WellKnownHeader::CacheControl, "no-store");
    headers.append("Referrer-Policy", "no-referrer");
    response.setHeaders(std::move(headers));
    return response;
}

} // namespace Hv::Local
