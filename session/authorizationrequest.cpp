// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "authorizationrequest_p.h"
#include "boundedserver_p.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qcryptographichash.h>
#include <QtCore/qrandom.h>
#include <QtCore/qurlquery.h>
#include <QtHttpServer/qabstracthttpserver.h>
#include <QtHttpServer/qhttpserverrequest.h>
#include <QtHttpServer/qhttpserverresponder.h>
#include <QtNetwork/qhostaddress.h>
#include <QtNetwork/qtcpserver.h>
#include <QtNetworkAuth/qoauthurischemereplyhandler.h>

#include <optional>

using namespace Qt::StringLiterals;

namespace Hv {

namespace {

// 32 random bytes, base64url without padding: 43 characters, as RFC 7636,
// section 4.1, asks of the verifier, and as unguessable for the state.
QString randomString()
{
    // Eight 32-bit words make the 32 bytes. Base64 turns them into 44 characters, the last a
    // padding "=" that OmitTrailingEquals drops.
    std::array<quint32, 8> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QString::fromLatin1(
            QByteArray(reinterpret_cast<const char *>(words.data()), sizeof(words))
                    .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The Session's words, translated in its context.
QString sessionTr(const char *text)
{
    return QCoreApplication::translate("Hv::Session", text);
}

bool isLoopbackRedirect(const QUrl &url)
{
    const QHostAddress address(url.host());
    return url.scheme() == "http"_L1 && !address.isNull() && address.isLoopback();
}

// The first item of that name wins. A missing item and an empty one both give an empty string, so
// has() is there to tell them apart.
QString valueOf(const QList<std::pair<QString, QString>> &items, QLatin1StringView name)
{
    for (const auto &[key, value] : items) {
        if (key == name)
            return value;
    }
    return QString();
}

bool has(const QList<std::pair<QString, QString>> &items, QLatin1StringView name)
{
    return std::any_of(items.cbegin(), items.cend(),
                       [name](const auto &item) { return item.first == name; });
}

// Both the application's name and the text are escaped, so a caller's doneText is shown as plain
// text, not read as markup.
QByteArray page(const QString &text)
{
    const QString title = QCoreApplication::applicationName().toHtmlEscaped();
    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>"_L1 + title
            + "</title></head><body><p>"_L1 + text.toHtmlEscaped() + "</p></body></html>"_L1)
            .toUtf8();
}

QHttpHeaders pageHeaders()
{
    QHttpHeaders headers;
    headers.append(QHttpHeaders::WellKnownHeader::ContentType, "text/html; charset=utf-8");
    headers.append(QHttpHeaders::WellKnownHeader::CacheControl, "no-store");
    // The address holds the code: no other page learns it.
    headers.append("Referrer-Policy", "no-referrer");
    // The page needs no script, style or image, so the browser is told to load none.
    headers.append(QHttpHeaders::WellKnownHeader::ContentSecurityPolicy, "default-src 'none'");
    return headers;
}

} // namespace

// The loopback port's server: the redirect to the callback path, and nothing
// else. Its answer to the redirect waits until the sign-in ends, so that
// the page says how it ended.
class RedirectServer : public QAbstractHttpServer
{
public:
    // The request owns this server through m_server, so the plain pointer back to it stays valid.
    RedirectServer(AuthorizationRequest *request, const QString &path)
        : m_request(request), m_path(path)
    {
    }

    QTcpServer *tcpServer = nullptr;
    // Holds the browser's open request from the matching redirect until finish() writes the page.
    std::optional<QHttpServerResponder> waiting;

protected:
    bool handleRequest(const QHttpServerRequest &request, QHttpServerResponder &responder) override
    {
        // False hands the request on to missingHandler(), so a browser's call for /favicon.ico
        // gets 404 and never reaches take().
        if (request.url().path() != m_path)
            return false;
        // Only one responder can be held. A reload while the first redirect waits gets 400 rather
        // than replacing it.
        if (request.method() != QHttpServerRequest::Method::Get || waiting) {
            responder.write(QHttpServerResponder::StatusCode::BadRequest);
            return true;
        }
        const QUrlQuery query(request.url());
        // Stored before take(), because take() emits answered() and a slot connected directly may
        // call finish() at once, which writes through waiting.
        waiting.emplace(std::move(responder));
        // Anything else that reaches the port (another process, a stale tab)
        // is told so, and changes nothing.
        if (!m_request->take(query.queryItems(QUrl::FullyDecoded))) {
            waiting->write(page(sessionTr("This is not the answer to this application's "
                                          "sign-in.")),
                           pageHeaders(), QHttpServerResponder::StatusCode::BadRequest);
            // Frees the place, so that the real redirect can still come and be held.
            waiting.reset();
        }
        return true;
    }

    void missingHandler(const QHttpServerRequest &, QHttpServerResponder &responder) override
    {
        responder.write(QHttpServerResponder::StatusCode::NotFound);
    }

private:
    AuthorizationRequest *m_request;
    QString m_path;
};

AuthorizationRequest::AuthorizationRequest(QObject *parent)
    : QObject(parent), m_state(randomString()), m_codeVerifier(randomString()),
      m_nonce(randomString())
{
}

// Defined here, where RedirectServer is complete: the header only declares it, and unique_ptr
// needs the whole type to delete it.
AuthorizationRequest::~AuthorizationRequest() = default;

QString AuthorizationRequest::listen(const QUrl &redirectUri)
{
    // Kept as given for a private-use scheme; the loopback branch puts in the port once it is
    // known.
    m_redirectUri = redirectUri;
    if (!isLoopbackRedirect(redirectUri)) {
        // A private-use scheme, which the platform hands to the application.
        auto *uriSchemeHandler = new QOAuthUriSchemeReplyHandler(redirectUri, this);
        connect(uriSchemeHandler, &QOAuthUriSchemeReplyHandler::callbackReceived, this,
                [this](const QVariantMap &values) {
                    QList<std::pair<QString, QString>> items;
                    // Brought into the form the loopback server passes on, so that take() checks
                    // both kinds of redirect alike.
                    for (auto it = values.cbegin(); it != values.cend(); ++it)
                        items.append({ it.key(), it.value().toString() });
                    take(items);
                });
        if (!uriSchemeHandler->listen())
            return sessionTr("The sign-in cannot receive the provider's answer");
        return QString();
    }

    // The port the URI names, for providers that match it exactly; a free
    // one otherwise (RFC 8252, section 7.3).
    const quint16 port = redirectUri.port() > 0 ? quint16(redirectUri.port()) : 0;
    m_server = std::make_unique<RedirectServer>(this, redirectUri.path());
    auto *tcpServer = new BoundedServer(m_server.get());
    if (!tcpServer->listen(QHostAddress(redirectUri.host()), port)) {
        // Deletes tcpServer too, which is its child, and leaves m_server null, so that finish()
        // does nothing.
        m_server.reset();
        // With port 0 the system was to choose, so there is no port to name in the message.
        if (port == 0) {
            return sessionTr("The sign-in cannot receive the provider's answer");
        }
        // QUrl puts the brackets around an IPv6 host: ::1 with port 8080 reads [::1]:8080.
        QUrl address;
        address.setHost(redirectUri.host());
        address.setPort(port);
        return sessionTr("The sign-in cannot listen on %1; another program uses it")
                .arg(address.authority());
    }
    // Only after listen() has succeeded, since bind() wants a server that is already listening.
    m_server->bind(tcpServer);
    m_server->tcpServer = tcpServer;
    // A URI without a port now carries the one the system picked, so url() and redirectUri() are
    // to be called after listen().
    m_redirectUri.setPort(tcpServer->serverPort());
    return QString();
}

void AuthorizationRequest::expectIssuer(const QString &issuer, bool required)
{
    // With an empty issuer take() counts iss as absent, so required must then be false, or every
    // answer would fail the check.
    m_issuer = issuer;
    m_issuerRequired = required;
}

QUrl AuthorizationRequest::url(const QUrl &authorizationEndpoint, const QString &clientId,
                               const QString &scope, const QString &prompt) const
{
    const QByteArray challenge
            = QCryptographicHash::hash(m_codeVerifier.toLatin1(), QCryptographicHash::Sha256)
                      .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // Starts from the endpoint's own query, so that parameters it already has are kept.
    QUrlQuery query(authorizationEndpoint);
    // Encoded before it goes in, because QUrlQuery would leave a "+" as it is, which form decoding
    // reads as a space. "a+b&c" becomes "a%2Bb%26c".
    auto add = [&query](const QString &name, const QString &value) {
        query.addQueryItem(name, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    };
    add(u"response_type"_s, u"code"_s);
    add(u"client_id"_s, clientId);
    add(u"redirect_uri"_s, m_redirectUri.toString(QUrl::FullyEncoded));
    if (!scope.isEmpty())
        add(u"scope"_s, scope);
    add(u"state"_s, m_state);
    add(u"code_challenge"_s, QString::fromLatin1(challenge));
    add(u"code_challenge_method"_s, u"S256"_s);
    if (!prompt.isEmpty())
        add(u"prompt"_s, prompt);
    // Compares whole words: "openid email" brings the nonce, "openidx" does not.
    if (scope.split(u' ', Qt::SkipEmptyParts).contains("openid"_L1))
        add(u"nonce"_s, m_nonce);
    QUrl url = authorizationEndpoint;
    url.setQuery(query);
    return url;
}

bool AuthorizationRequest::take(const QList<std::pair<QString, QString>> &items)
{
    // The state is never empty, so a redirect without one fails here as well. A second redirect
    // with the right state is turned away too.
    if (m_answered || valueOf(items, "state"_L1) != m_state)
        return false;
    // Set before the signal goes out, so that one request emits answered() at most once.
    m_answered = true;
    // Starts as Refused, which stands where the redirect has neither an error nor a non-empty
    // code.
    Answer answer;
    // RFC 9207, section 2.4: an iss that is there must be the issuer's, and
    // one that the metadata promises must be there.
    // Without an issuer (endpoints given by hand) there is nothing to hold
    // an iss against.
    // A simple string comparison, not one of normalised URLs.
    const bool issPresent = has(items, "iss"_L1) && !m_issuer.isEmpty();
    // Comes before error and code, so nothing else from a wrong issuer is acted on. With issuer A
    // known and iss not required, iss=A and no iss pass, while iss=B or an empty iss fails.
    if ((issPresent && valueOf(items, "iss"_L1) != m_issuer) || (!issPresent && m_issuerRequired)) {
        answer.outcome = Answer::Outcome::FromAnotherIssuer;
    } else if (has(items, "error"_L1)) {
        answer.outcome = valueOf(items, "error"_L1) == "access_denied"_L1
                ? Answer::Outcome::Denied
                : Answer::Outcome::Refused;
    } else if (const QString code = valueOf(items, "code"_L1); !code.isEmpty()) {
        answer.outcome = Answer::Outcome::Code;
        answer.code = code;
    }
    Q_EMIT answered(answer);
    return true;
}

void AuthorizationRequest::finish(Page outcome, const QString &doneText)
{
    // There is no server for a private-use scheme, nor after a failed listen(), and so no page to
    // show.
    if (!m_server)
        return;
    // Ends listening only; the connection whose redirect waits stays open for the page below.
    m_server->tcpServer->close();
    if (!m_server->waiting)
        return;
    QString text;
    switch (outcome) {
    case Page::Done:
        text = doneText.isEmpty() ? sessionTr("The sign-in is done. You can close this tab.")
                                  : doneText;
        break;
    case Page::Cancelled:
        text = sessionTr("The sign-in was cancelled. You can close this tab.");
        break;
    case Page::Failed:
        text = sessionTr("The sign-in did not succeed. You can close this tab and try again in "
                         "the application.");
        break;
    }
    m_server->waiting->write(page(text), pageHeaders());
    // A second finish() then finds nothing waiting and writes nothing.
    m_server->waiting.reset();
}

} // namespace Hv
