// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "authenticationstate.h"
#include "authenticationstate_p.h"

#include <QtCore/qdebug.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qnetworkrequest.h>
#include <QtNetwork/qsslconfiguration.h>

#include <memory>

using namespace Qt::StringLiterals;

Q_LOGGING_CATEGORY(HV_AUTHENTICATION, "hv.auth", QtWarningMsg)

namespace Hv {

namespace {

// Set by the build (HV_IDENTITY_API_HOST).
constexpr auto identityApiHost = QLatin1StringView(HV_IDENTITY_API_HOST);

constexpr auto userProfilePath = "/userprofile/v1/users/@me"_L1;
constexpr auto analyticsIdPath = "/identity/v1/users/@me/analytics"_L1;

constexpr char userProfileFailure[] = "Failed to retrieve user profile information, reply error: ";
constexpr char analyticsIdFailure[] = "Failed to retrieve analytics Id, reply error: ";

bool setsCredentials(const QByteArray &headerName)
{
    return headerName.compare("Set-Cookie", Qt::CaseInsensitive) == 0
            || headerName.compare("Set-Cookie2", Qt::CaseInsensitive) == 0;
}

void logReplyFailure(QNetworkReply *reply, const char *failurePrefix)
{
    QString headerDump;
    for (const auto &[name, value] : reply->rawHeaderPairs()) {
        // Session cookies are credentials too; they never go to the log.
        const QByteArray shownValue
                = setsCredentials(name) ? QByteArrayLiteral("<redacted>") : value;
        headerDump += QString::fromUtf8("\n\tReply header: " + name + ' ' + shownValue);
    }
    qCWarning(HV_AUTHENTICATION).nospace().noquote()
            << failurePrefix << reply->error() << headerDump;
}

// Whether the server cannot have processed a failed request, so that it may
// be sent again. An HTTP/2 server that retires its connection (GOAWAY) or
// refuses a stream has not processed it (RFC 9113, sections 6.8 and 8.7);
// these are the ways Qt reports exactly that. A request whose transfer
// timeout ran out before Qt had sent it never reached the server: Qt loses
// requests that it places on a connection that is being retired. This holds
// only while no part of an answer has arrived.
bool serverDidNotProcess(const QNetworkReply *reply, bool requestWasSent)
{
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
        || !reply->rawHeaderPairs().isEmpty()) {
        return false;
    }
    const QString reason = reply->errorString();
    switch (reply->error()) {
    case QNetworkReply::ProtocolUnknownError:
        // A request queued on a connection after its GOAWAY.
        return reason == "GOAWAY received, cannot start a request"_L1;
    case QNetworkReply::ContentReSendError:
        // A stream above the last one that a GOAWAY (NO_ERROR) accepted.
        return reason
                == "Server stopped accepting new streams before this stream was established"_L1;
    case QNetworkReply::RemoteHostClosedError:
        // The same, as Qt 6.11 reports it.
        return reason == "Remote host signaled shutdown"_L1;
    case QNetworkReply::ProtocolFailure:
        // RST_STREAM with REFUSED_STREAM.
        return reason == "Server refused a stream"_L1;
    case QNetworkReply::OperationCanceledError: // the transfer timeout, up to Qt 6.8
    case QNetworkReply::TimeoutError: // the same, from Qt 6.9 on
        // Nothing here aborts a reply, so either is the transfer timeout.
        return !requestWasSent;
    default: return false;
    }
}

// Qt 6.8 (qhttpthreaddelegate.cpp, startRequest) listens to a request's
// outcome only after QHttpNetworkConnection::sendRequest() returns, and on an
// HTTP/2 connection that a GOAWAY is retiring that call fails the request at
// once (QHttp2ProtocolHandler::sendRequest): the failure goes unheard and the
// reply ends only when its transfer timeout runs out. The manager keeps such a
// connection until the server closes it, and a resend may come just then.
// Connections that may not speak HTTP/2 are cached apart, so the resend goes
// on a connection of its own.
QNetworkRequest requestForResend(QNetworkRequest request)
{
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

QJsonObject topLevelObject(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

} // namespace

void AuthenticationStatePrivate::preconnect()
{
    // Qt keeps the connections of requests that may speak HTTP/2 apart from
    // the others. The requests may, and a preconnect speaks it only where its
    // TLS configuration offers it: so the same offer as theirs.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setAllowedNextProtocols(
            { QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1 });
    networkAccessManager.connectToHostEncrypted(identityApiHost, 443, tls);
}

void preconnectIdentityApi()
{
    AuthenticationState::get()->d_func()->preconnect();
}

void AuthenticationStatePrivate::sendAuthorizedGet(
        const QString &path, const char *failurePrefix,
        std::function<void(const QByteArray &)> onSuccess, std::function<void()> onFailure)
{
    QNetworkRequest request(QUrl("https://"_L1 + identityApiHost + path));
    request.setRawHeader("Authorization", "Bearer " + accessToken.toLatin1());
    // The default policy follows a redirect to any host and would hand it the
    // Authorization header; only the identity API itself may redirect.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    // A cookie from one account's session must never travel with the next
    // account's token: the manager neither sends nor stores any.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Qt's timer runs until the first byte of the body, then between bytes:
    // a slow answer that keeps coming is not cut.
    request.setTransferTimeout(transferTimeout);

    sendRequest(request,
                PendingRequest{ accessToken, failurePrefix, std::move(onSuccess),
                                std::move(onFailure), PendingRequest::FirstAttempt });
}

void AuthenticationStatePrivate::sendRequest(const QNetworkRequest &request, PendingRequest pending)
{
    Q_Q(AuthenticationState);
    QNetworkReply *reply = networkAccessManager.get(request);
    // Qt emits requestSent once the request has been written to the
    // connection; a request that timed out before it was never reached the
    // server.
    auto requestWasSent = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::requestSent, q,
                     [requestWasSent] { *requestWasSent = true; });
    QObject::connect(reply, &QNetworkReply::finished, q,
                     [this, reply, pending = std::move(pending), requestWasSent] {
                         handleReply(reply, pending, *requestWasSent);
                     });
}

void AuthenticationStatePrivate::handleReply(QNetworkReply *reply, const PendingRequest &pending,
                                             bool requestWasSent)
{
    Q_Q(AuthenticationState);
    // A reply for a token that has been replaced since (another account, or
    // signed out) must not bring its user's data back.
    const bool current = pending.sentWithToken == accessToken;
    const bool failed = reply->error() != QNetworkReply::NoError;

    if (failed && current && pending.attempt == PendingRequest::FirstAttempt
        && serverDidNotProcess(reply, requestWasSent)) {
        // Sent again once Qt has let go of the retired connection: a request
        // made from inside this signal would be queued on it.
        QMetaObject::invokeMethod(
                q,
                [this, reply, pending] {
                    if (pending.sentWithToken == accessToken) {
                        PendingRequest retry = pending;
                        retry.attempt = PendingRequest::Retry;
                        sendRequest(requestForResend(reply->request()), std::move(retry));
                    } else {
                        // Stale by now: it reports itself, and changes nothing.
                        logReplyFailure(reply, pending.failurePrefix);
                    }
                    reply->deleteLater();
                },
                Qt::QueuedConnection);
        return;
    }

    if (!failed) {
        if (current)
            pending.onSuccess(reply->readAll());
    } else {
        logReplyFailure(reply, pending.failurePrefix);
        if (current)
            pending.onFailure();
    }
    reply->deleteLater();
}

void AuthenticationStatePrivate::fetchUserProfile()
{
    if (!hasBearerToken()) {
        clearUserInfo();
        return;
    }
    sendAuthorizedGet(
            userProfilePath, userProfileFailure,
            [this](const QByteArray &body) { applyUserProfile(body); },
            [this] { clearUserInfo(); });
}

void AuthenticationStatePrivate::applyUserProfile(const QByteArray &body)
{
    Q_Q(AuthenticationState);
    const QJsonObject profile = topLevelObject(body);
    userId = profile.value("userId"_L1).toString();
    userName = profile.value("userName"_L1).toString();
    emailId = profile.value("emailId"_L1).toString();
    firstName = profile.value("firstName"_L1).toString();
    lastName = profile.value("lastName"_L1).toString();
    emailVerified = profile.value("emailVerified"_L1).toBool();
    countryCode = profile.value("countryCode"_L1).toString();
    language = profile.value("language"_L1).toString();
    profileImages = profile.value("profileImages"_L1).toObject().toVariantMap();
    eidmGuid = profile.value("eidmGuid"_L1).toString();
    Q_EMIT q->userInfoChanged();
}

void AuthenticationStatePrivate::fetchAnalyticsId()
{
    if (!hasBearerToken()) {
        setAnalyticsId(QString());
        return;
    }
    sendAuthorizedGet(
            analyticsIdPath, analyticsIdFailure,
            [this](const QByteArray &body) { applyAnalyticsId(body); },
            [this] { setAnalyticsId(QString()); });
}

void AuthenticationStatePrivate::applyAnalyticsId(const QByteArray &body)
{
    setAnalyticsId(topLevelObject(body).value("analyticsId"_L1).toString());
}

void AuthenticationStatePrivate::setAnalyticsId(const QString &value)
{
    Q_Q(AuthenticationState);
    if (value == analyticsId)
        return;
    analyticsId = value;
    Q_EMIT q->analyticsIdChanged(analyticsId);
}

} // namespace Hv
