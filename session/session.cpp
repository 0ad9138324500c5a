// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "session.h"
#include "session_p.h"

#include <HVAuthentication/authenticationstate.h>

#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qurlquery.h>
#include <QtGui/qdesktopservices.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qsslconfiguration.h>
#include <QtNetworkAuth/qoauth2authorizationcodeflow.h>
#include <QtNetworkAuth/qoauthhttpserverreplyhandler.h>
#include <QtNetworkAuth/qoauthurischemereplyhandler.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace Hv {

namespace {

QString cancelled()
{
    return Session::tr("Sign-in cancelled");
}
QString refused()
{
    return Session::tr("The identity provider refused the sign-in");
}
QString unreachable()
{
    return Session::tr("The identity provider cannot be reached");
}
QString noProfile()
{
    return Session::tr("The identity service did not return your profile");
}
QString signedOutByProvider()
{
    return Session::tr("You were signed out: the identity provider no longer accepts this "
                       "sign-in. Sign in again.");
}

// A failed refresh is tried again this much later, while the token lasts.
constexpr auto refreshRetry = 15s;

// RFC 8414, section 3: the well-known path goes between the host and the
// issuer's own path.
QUrl metadataUrlFor(const QUrl &issuer)
{
    QUrl url = issuer;
    QString path = issuer.path();
    if (path.endsWith(u'/'))
        path.chop(1);
    url.setPath("/.well-known/oauth-authorization-server"_L1 + path);
    return url;
}

bool isLoopback(const QUrl &url)
{
    return url.scheme() == "http"_L1 && (url.host() == "127.0.0.1"_L1 || url.host() == "::1"_L1);
}

} // namespace

SessionPrivate::SessionPrivate(Session *owner) : q_ptr(owner), secretStore(owner)
{
    refreshTimer.setSingleShot(true);
}

SessionPrivate::~SessionPrivate() = default;

void SessionPrivate::setStatus(Session::Status value)
{
    Q_Q(Session);
    if (status == value)
        return;
    status = value;
    Q_EMIT q->statusChanged(status);
}

void SessionPrivate::setErrorString(const QString &value)
{
    Q_Q(Session);
    if (errorString == value)
        return;
    errorString = value;
    Q_EMIT q->errorStringChanged(errorString);
}

void SessionPrivate::setNotice(const QString &value)
{
    Q_Q(Session);
    if (notice == value)
        return;
    notice = value;
    Q_EMIT q->noticeChanged(notice);
}

void SessionPrivate::setExpiresAt(const QDateTime &value)
{
    Q_Q(Session);
    if (expiresAt == value)
        return;
    expiresAt = value;
    Q_EMIT q->expiresAtChanged(expiresAt);
}

void SessionPrivate::withEndpoints(std::function<void()> next, std::function<void()> failed)
{
    if ((!authorizationUrl.isEmpty() && !tokenUrl.isEmpty()) || !issuer.isValid()) {
        next();
        return;
    }
    QNetworkRequest request(metadataUrlFor(issuer));
    request.setTransferTimeout(QNetworkRequest::DefaultTransferTimeout);
    QNetworkReply *reply = networkAccessManager.get(request);
    QObject::connect(reply, &QNetworkReply::finished, q_ptr,
                     [this, reply, next = std::move(next), failed = std::move(failed)] {
                         reply->deleteLater();
                         if (applyMetadata(reply))
                             next();
                         else
                             failed();
                     });
}

bool SessionPrivate::applyMetadata(QNetworkReply *reply)
{
    Q_Q(Session);
    if (reply->error() != QNetworkReply::NoError)
        return false;
    const QJsonObject metadata = QJsonDocument::fromJson(reply->readAll()).object();
    // The document must be the issuer's own (RFC 8414, section 3.3).
    if (QUrl(metadata.value("issuer"_L1).toString()) != issuer)
        return false;
    auto endpoint
            = [&metadata](QLatin1StringView name) { return QUrl(metadata.value(name).toString()); };
    if (authorizationUrl.isEmpty()) {
        authorizationUrl = endpoint("authorization_endpoint"_L1);
        Q_EMIT q->authorizationUrlChanged(authorizationUrl);
    }
    if (tokenUrl.isEmpty()) {
        tokenUrl = endpoint("token_endpoint"_L1);
        Q_EMIT q->tokenUrlChanged(tokenUrl);
    }
    if (revocationUrl.isEmpty() && metadata.contains("revocation_endpoint"_L1)) {
        revocationUrl = endpoint("revocation_endpoint"_L1);
        Q_EMIT q->revocationUrlChanged(revocationUrl);
    }
    return authorizationUrl.isValid() && tokenUrl.isValid();
}

QOAuth2AuthorizationCodeFlow *SessionPrivate::newFlow()
{
    Q_Q(Session);
    if (flow)
        flow->deleteLater();
    flow = new QOAuth2AuthorizationCodeFlow(&networkAccessManager, q);
    flow->setAuthorizationUrl(authorizationUrl);
    flow->setAccessTokenUrl(tokenUrl);
    flow->setClientIdentifier(clientId);
    flow->setScope(scope);
    flow->setPkceMethod(QOAuth2AuthorizationCodeFlow::PkceMethod::S256);
    QObject::connect(flow, &QAbstractOAuth::granted, q, [this] { takeTokens(); });
    QObject::connect(flow, &QAbstractOAuth::requestFailed, q, [this] { tokenRequestFailed(); });
    QObject::connect(flow, &QAbstractOAuth2::error, q,
                     [this](const QString &error) { authorizationFailed(error); });
    return flow;
}

bool SessionPrivate::attachReplyHandler(QOAuth2AuthorizationCodeFlow *signInFlow)
{
    if (isLoopback(redirectUri)) {
        // A free loopback port for this sign-in (RFC 8252, section 7.3).
        auto *handler = new QOAuthHttpServerReplyHandler(redirectUri.host() == "::1"_L1
                                                                 ? QHostAddress::LocalHostIPv6
                                                                 : QHostAddress::LocalHost,
                                                         0, signInFlow);
        if (!handler->isListening())
            return false;
        handler->setCallbackPath(redirectUri.path());
        handler->setCallbackText(Session::tr("The sign-in is done. You can close this tab."));
        signInFlow->setReplyHandler(handler);
        return true;
    }
    // A private-use scheme (RFC 8252, section 7.1), which the platform hands
    // to the application.
    auto *handler = new QOAuthUriSchemeReplyHandler(redirectUri, signInFlow);
    signInFlow->setReplyHandler(handler);
    return handler->listen();
}

void SessionPrivate::openInBrowser(const QUrl &url)
{
    // While the person is on the provider's page, the connection to the
    // token endpoint is opened, so that the code exchange takes one round
    // trip.
    if (tokenUrl.scheme() == "https"_L1) {
        // Qt keeps the connections of requests that may speak HTTP/2 apart
        // from the others, and a preconnect may speak it only where its TLS
        // configuration offers it: as the token request's does.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setAllowedNextProtocols(
                { QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1 });
        networkAccessManager.connectToHostEncrypted(tokenUrl.host(), tokenUrl.port(443), tls);
    } else {
        networkAccessManager.connectToHost(tokenUrl.host(), tokenUrl.port(80));
    }
    if (!QDesktopServices::openUrl(url))
        signInEnded(Session::tr("No browser could be opened for the sign-in"), Session::Failed);
}

void SessionPrivate::takeTokens()
{
    // QtNetworkAuth 6.8 goes back to Granted, with the old token, when a
    // refresh fails; its requestFailed follows.
    if (refreshing && flow->token() == accessToken)
        return;
    refreshing = false;
    accessToken = flow->token();
    // The provider rotates refresh tokens: the new one replaces the spent one.
    if (!flow->refreshToken().isEmpty())
        refreshToken = flow->refreshToken();
    setExpiresAt(flow->expirationAt());
    endSignIn();
    setErrorString(QString());
    setStatus(Session::SignedIn);
    handOver();
    store();
    scheduleRefresh();
}

void SessionPrivate::refresh()
{
    if (refreshToken.isEmpty() || refreshing)
        return;
    refreshing = true;
    withEndpoints(
            [this] {
                if (!flow)
                    newFlow();
                lastTokenAnswer = TokenAnswer::None;
                flow->setRefreshToken(refreshToken);
                flow->refreshAccessToken();
            },
            [this] {
                lastTokenAnswer = TokenAnswer::Unreachable;
                tokenRequestFailed();
            });
}

void SessionPrivate::tokenRequestFailed()
{
    const bool wasRefresh = std::exchange(refreshing, false);
    if (wasRefresh) {
        if (lastTokenAnswer == TokenAnswer::Refused) {
            // invalid_grant: the provider ended this sign-in.
            signOutLocally(signedOutByProvider());
        } else if (expiresAt > QDateTime::currentDateTime()) {
            refreshTimer.start(refreshRetry);
        } else {
            setErrorString(unreachable());
            setStatus(Session::Failed);
        }
        return;
    }
    if (status != Session::SigningIn)
        return;
    signInEnded(lastTokenAnswer == TokenAnswer::Unreachable ? unreachable() : refused(),
                Session::Failed);
}

void SessionPrivate::authorizationFailed(const QString &error)
{
    if (refreshing) {
        // An error of RFC 6749, section 5.2, from the token endpoint.
        lastTokenAnswer = TokenAnswer::Refused;
        tokenRequestFailed();
        return;
    }
    if (status != Session::SigningIn)
        return;
    if (error == "access_denied"_L1)
        signInEnded(cancelled(), Session::SignedOut);
    else
        signInEnded(refused(), Session::Failed);
}

void SessionPrivate::signInEnded(const QString &error, Session::Status statusWithoutToken)
{
    endSignIn();
    setErrorString(error);
    // A person who was signed in before this sign-in stays signed in.
    setStatus(accessToken.isEmpty() ? statusWithoutToken : Session::SignedIn);
}

void SessionPrivate::scheduleRefresh()
{
    if (refreshToken.isEmpty() || !expiresAt.isValid()) {
        refreshTimer.stop();
        return;
    }
    // The lead time, but never more than half of what is left, so that a
    // short-lived token is not refreshed over and over.
    const qint64 left = std::max<qint64>(0, QDateTime::currentDateTime().msecsTo(expiresAt));
    const qint64 lead = std::min<qint64>(qint64(refreshLeadTime) * 1000, left / 2);
    refreshTimer.start(std::chrono::milliseconds(left - lead));
}

void SessionPrivate::handOver()
{
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(accessToken);
}

void SessionPrivate::checkProfile()
{
    const AuthenticationState *state = AuthenticationState::get();
    if (status != Session::SignedIn || state->accessToken() != accessToken)
        return;
    if (!state->userId().isEmpty()) {
        profileRefreshTried = false;
        if (errorString == noProfile())
            setErrorString(QString());
    } else if (!profileRefreshTried && !refreshToken.isEmpty()) {
        // The API refused the token: a new one may do.
        profileRefreshTried = true;
        refresh();
    } else {
        setErrorString(noProfile());
    }
}

QString SessionPrivate::storeKey() const
{
    return (issuer.isValid() ? issuer : tokenUrl).toString() + u' ' + clientId;
}

void SessionPrivate::store()
{
    if (!remember)
        return;
    const QJsonObject entry{ { u"refreshToken"_s, refreshToken },
                             { u"accessToken"_s, accessToken },
                             { u"expiresAt"_s, expiresAt.toString(Qt::ISODateWithMs) } };
    secretStore.write(storeKey(), QJsonDocument(entry).toJson(QJsonDocument::Compact),
                      [this](SecretStore::Outcome outcome) {
                          if (outcome == SecretStore::Outcome::Unavailable)
                              storeUnavailable();
                      });
}

void SessionPrivate::forget()
{
    secretStore.remove(storeKey(), [](SecretStore::Outcome) { });
}

void SessionPrivate::storeUnavailable()
{
    if (std::exchange(storeUnavailableSaid, true))
        return;
    setNotice(Session::tr("The system's secret store cannot be reached: you stay signed in "
                          "for this run only."));
}

void SessionPrivate::endSignIn()
{
    // The port stops listening once the answer is in; the flow stays until
    // the next one, so that the browser still gets the answer page.
    if (!flow)
        return;
    if (auto *handler = qobject_cast<QOAuthHttpServerReplyHandler *>(flow->replyHandler()))
        handler->close();
}

void SessionPrivate::signOutLocally(const QString &reason)
{
    refreshTimer.stop();
    refreshing = false;
    accessToken.clear();
    refreshToken.clear();
    forget();
    setExpiresAt(QDateTime());
    setErrorString(reason);
    setStatus(Session::SignedOut);
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessToken(QString());
    state->setAccessTokenType(QString());
}

/*
    Session
*/

Session::Session(QObject *parent) : QObject(parent), d_ptr(std::make_unique<SessionPrivate>(this))
{
    Q_D(Session);
    connect(&d->refreshTimer, &QTimer::timeout, this, [d] { d->refresh(); });
    connect(AuthenticationState::get(), &AuthenticationState::userInfoChanged, this,
            [d] { d->checkProfile(); });
    // What a token request's answer said, before QtNetworkAuth reads it.
    connect(&d->networkAccessManager, &QNetworkAccessManager::finished, this,
            [d](QNetworkReply *reply) {
                if (reply->url().adjusted(QUrl::RemoveQuery) != d->tokenUrl)
                    return;
                if (reply->error() == QNetworkReply::NoError)
                    d->lastTokenAnswer = SessionPrivate::TokenAnswer::None;
                else if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
                    d->lastTokenAnswer = SessionPrivate::TokenAnswer::Refused;
                else
                    d->lastTokenAnswer = SessionPrivate::TokenAnswer::Unreachable;
            });
}

Session::~Session() = default;

#define HV_SESSION_SETTER(Type, name, setter) \
    void Session::setter(const Type &value) \
    { \
        Q_D(Session); \
        if (d->name == value) \
            return; \
        d->name = value; \
        Q_EMIT name##Changed(d->name); \
    } \
    Type Session::name() const \
    { \
        return d_func()->name; \
    }

HV_SESSION_SETTER(QUrl, issuer, setIssuer)
HV_SESSION_SETTER(QUrl, authorizationUrl, setAuthorizationUrl)
HV_SESSION_SETTER(QUrl, tokenUrl, setTokenUrl)
HV_SESSION_SETTER(QUrl, revocationUrl, setRevocationUrl)
HV_SESSION_SETTER(QString, clientId, setClientId)
HV_SESSION_SETTER(QString, scope, setScope)
HV_SESSION_SETTER(QUrl, redirectUri, setRedirectUri)

#undef HV_SESSION_SETTER

bool Session::remember() const
{
    return d_func()->remember;
}

void Session::setRemember(bool remember)
{
    Q_D(Session);
    if (d->remember == remember)
        return;
    d->remember = remember;
    Q_EMIT rememberChanged(remember);
}

int Session::refreshLeadTime() const
{
    return d_func()->refreshLeadTime;
}

void Session::setRefreshLeadTime(int seconds)
{
    Q_D(Session);
    if (d->refreshLeadTime == seconds)
        return;
    d->refreshLeadTime = seconds;
    Q_EMIT refreshLeadTimeChanged(seconds);
    if (d->status == SignedIn)
        d->scheduleRefresh();
}

Session::Status Session::status() const
{
    return d_func()->status;
}

QString Session::errorString() const
{
    return d_func()->errorString;
}

QString Session::notice() const
{
    return d_func()->notice;
}

QDateTime Session::expiresAt() const
{
    return d_func()->expiresAt;
}

void Session::signIn()
{
    Q_D(Session);
    d->setErrorString(QString());
    d->setStatus(SigningIn);
    d->refreshing = false;
    d->restoring = false;
    d->withEndpoints(
            [d] {
                if (d->status != SigningIn)
                    return;
                QOAuth2AuthorizationCodeFlow *flow = d->newFlow();
                if (!d->attachReplyHandler(flow)) {
                    d->signInEnded(tr("The sign-in cannot receive the provider's answer"), Failed);
                    return;
                }
                connect(flow, &QAbstractOAuth::authorizeWithBrowser, d->q_ptr,
                        [d](const QUrl &url) { d->openInBrowser(url); });
                d->lastTokenAnswer = SessionPrivate::TokenAnswer::None;
                flow->grant();
            },
            [d] { d->signInEnded(unreachable(), Failed); });
}

void Session::cancel()
{
    Q_D(Session);
    if (d->status != SigningIn)
        return;
    if (d->flow)
        d->flow->deleteLater();
    d->signInEnded(QString(), SignedOut);
}

void Session::signOut()
{
    Q_D(Session);
    // Revoking the refresh token ends the grant at the provider (RFC 7009);
    // the access token where there is none.
    const QString token = d->refreshToken.isEmpty() ? d->accessToken : d->refreshToken;
    const QString hint = d->refreshToken.isEmpty() ? u"access_token"_s : u"refresh_token"_s;
    d->signOutLocally(QString());
    if (token.isEmpty())
        return;
    d->withEndpoints(
            [d, token, hint] {
                if (!d->revocationUrl.isValid())
                    return;
                QNetworkRequest request(d->revocationUrl);
                request.setHeader(QNetworkRequest::ContentTypeHeader,
                                  "application/x-www-form-urlencoded"_ba);
                request.setTransferTimeout(QNetworkRequest::DefaultTransferTimeout);
                QUrlQuery form;
                form.addQueryItem(u"token"_s, QString::fromLatin1(QUrl::toPercentEncoding(token)));
                form.addQueryItem(u"token_type_hint"_s, hint);
                form.addQueryItem(u"client_id"_s,
                                  QString::fromLatin1(QUrl::toPercentEncoding(d->clientId)));
                QNetworkReply *reply = d->networkAccessManager.post(
                        request, form.query(QUrl::FullyEncoded).toLatin1());
                connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
            },
            [] {});
}

void Session::restore()
{
    Q_D(Session);
    if (!d->remember || d->status == SigningIn)
        return;
    d->setStatus(SigningIn);
    d->restoring = true;
    d->secretStore.read(d->storeKey(), [d](SecretStore::Outcome outcome, const QByteArray &data) {
        if (!std::exchange(d->restoring, false))
            return; // a sign-in has begun meanwhile
        if (outcome == SecretStore::Outcome::Unavailable)
            d->storeUnavailable();
        const QJsonObject entry = QJsonDocument::fromJson(data).object();
        d->refreshToken = entry.value("refreshToken"_L1).toString();
        const QString accessToken = entry.value("accessToken"_L1).toString();
        const QDateTime expiresAt
                = QDateTime::fromString(entry.value("expiresAt"_L1).toString(), Qt::ISODateWithMs);
        if (!accessToken.isEmpty() && expiresAt > QDateTime::currentDateTime()) {
            // Life left: the profile comes without any token request.
            d->accessToken = accessToken;
            d->setExpiresAt(expiresAt);
            d->setStatus(SignedIn);
            d->handOver();
            d->scheduleRefresh();
        } else if (!d->refreshToken.isEmpty()) {
            d->refresh();
        } else {
            d->setStatus(SignedOut);
        }
    });
}

void Session::classBegin()
{
}

void Session::componentComplete()
{
    // A remembered session comes back by itself in QML.
    restore();
}

} // namespace Hv
