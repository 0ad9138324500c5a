// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "session.h"
#include "session_p.h"
#include "sessionlogging_p.h"
#include "sessionwords_p.h"
#include "storedmark_p.h"

#include "authenticationstate_p.h"

#include <HVAuthentication/authenticationstate.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qrandom.h>
#include <QtGui/qdesktopservices.h>
#include <QtNetwork/qsslconfiguration.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace Hv {

Q_LOGGING_CATEGORY(HV_SESSION, "hv.auth", QtWarningMsg)

using namespace SessionWords;

namespace {

// A timer waits at most this long at a time: QTimer takes no longer one.
constexpr qint64 longestWait = 24LL * 3600 * 1000;

} // namespace

SessionPrivate::SessionPrivate(Session *owner) : q_ptr(owner), secretStore(owner)
{
    timer.setSingleShot(true);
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

bool SessionPrivate::asksFor(QLatin1StringView scopeValue) const
{
    return scope.split(u' ', Qt::SkipEmptyParts).contains(scopeValue);
}

QUrl SessionPrivate::authorizationEndpoint() const
{
    return authorizationUrl.isEmpty() ? discovered.authorization : authorizationUrl;
}

QUrl SessionPrivate::tokenEndpoint() const
{
    return tokenUrl.isEmpty() ? discovered.token : tokenUrl;
}

QUrl SessionPrivate::revocationEndpoint() const
{
    return revocationUrl.isEmpty() ? discovered.revocation : revocationUrl;
}

QUrl SessionPrivate::deviceAuthorizationEndpoint() const
{
    return deviceAuthorizationUrl.isEmpty() ? discovered.deviceAuthorization
                                            : deviceAuthorizationUrl;
}

QString SessionPrivate::insecureEndpoint(std::initializer_list<QUrl> endpoints) const
{
    for (const QUrl &endpoint : endpoints) {
        if (!ProviderRequests::isAllowedEndpoint(endpoint)) {
            return Session::tr("The identity provider's address %1 is not secure: it must use "
                               "https")
                    .arg(endpoint.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
        }
    }
    return QString();
}

void SessionPrivate::withEndpoints(std::function<void()> next,
                                   std::function<void(const QString &)> failed)
{
    Q_Q(Session);
    if ((!authorizationUrl.isEmpty() && !tokenUrl.isEmpty())
        || (discoveredFor == issuer && issuer.isValid())) {
        next();
        return;
    }
    if (!issuer.isValid() || issuer.isRelative()) {
        failed(Session::tr("The sign-in has no identity provider: set the issuer"));
        return;
    }
    if (const QString insecure = insecureEndpoint({ issuer }); !insecure.isEmpty()) {
        failed(insecure);
        return;
    }
    const QUrl asked = issuer;
    Discovery::fetch(
            &requests, asked, q,
            [this, asked, next = std::move(next), failed = std::move(failed)](
                    Discovery::Failure failure, const ProviderEndpoints &endpoints) mutable {
                Q_Q(Session);
                // The issuer changed meanwhile: what was under way goes on
                // with the one set now.
                if (asked != issuer)
                    return withEndpoints(std::move(next), std::move(failed));
                switch (failure) {
                case Discovery::Failure::None: break;
                case Discovery::Failure::Unreachable: failed(unreachable()); return;
                case Discovery::Failure::NotTheIssuers:
                    failed(Session::tr("The identity provider's metadata is another issuer's"));
                    return;
                case Discovery::Failure::NoEndpoints:
                    failed(Session::tr("The identity provider names no endpoints for the "
                                       "sign-in"));
                    return;
                }
                discovered = endpoints;
                discoveredFor = asked;
                if (authorizationUrl.isEmpty())
                    Q_EMIT q->authorizationUrlChanged(discovered.authorization);
                if (tokenUrl.isEmpty())
                    Q_EMIT q->tokenUrlChanged(discovered.token);
                if (revocationUrl.isEmpty() && !discovered.revocation.isEmpty())
                    Q_EMIT q->revocationUrlChanged(discovered.revocation);
                if (deviceAuthorizationUrl.isEmpty() && !discovered.deviceAuthorization.isEmpty())
                    Q_EMIT q->deviceAuthorizationUrlChanged(discovered.deviceAuthorization);
                next();
            });
}

void SessionPrivate::forgetDiscovered()
{
    Q_Q(Session);
    const ProviderEndpoints previous = std::exchange(discovered, ProviderEndpoints());
    discoveredFor.clear();
    if (authorizationUrl.isEmpty() && !previous.authorization.isEmpty())
        Q_EMIT q->authorizationUrlChanged(QUrl());
    if (tokenUrl.isEmpty() && !previous.token.isEmpty())
        Q_EMIT q->tokenUrlChanged(QUrl());
    if (revocationUrl.isEmpty() && !previous.revocation.isEmpty())
        Q_EMIT q->revocationUrlChanged(QUrl());
    if (deviceAuthorizationUrl.isEmpty() && !previous.deviceAuthorization.isEmpty())
        Q_EMIT q->deviceAuthorizationUrlChanged(QUrl());
}

void SessionPrivate::startSignIn(quint64 signInAttempt)
{
    Q_Q(Session);
    if (signInAttempt != attempt || status != Session::SigningIn || quitting)
        return;
    if (const QString insecure = insecureEndpoint({ authorizationEndpoint(), tokenEndpoint() });
        !insecure.isEmpty()) {
        signInEnded(insecure, Session::Failed, AuthorizationRequest::Page::Failed);
        return;
    }
    if (authorization)
        authorization->deleteLater();
    authorization = new AuthorizationRequest(q);
    if (const QString error = authorization->listen(redirectUri); !error.isEmpty()) {
        signInEnded(error, Session::Failed, AuthorizationRequest::Page::Failed);
        return;
    }
    // Without an issuer (endpoints given by hand) there is nothing to hold
    // an iss against (RFC 9207, section 2.4).
    authorization->expectIssuer(issuer.toString(),
                                discoveredFor == issuer && discovered.issParameterSupported);
    QObject::connect(authorization, &AuthorizationRequest::answered, q,
                     [this, signInAttempt](const AuthorizationRequest::Answer &answer) {
                         if (signInAttempt == attempt && status == Session::SigningIn)
                             authorizationAnswered(answer);
                     });
    // OpenID Connect Core 1.0, section 11: offline access is asked for with
    // prompt=consent.
    QString promptValue = prompt;
    if (promptValue.isEmpty() && asksFor("openid"_L1) && asksFor("offline_access"_L1))
        promptValue = u"consent"_s;
    openInBrowser(authorization->url(authorizationEndpoint(), clientId, scope, promptValue));
}

void SessionPrivate::authorizationAnswered(const AuthorizationRequest::Answer &answer)
{
    Q_Q(Session);
    using Outcome = AuthorizationRequest::Answer::Outcome;
    using Page = AuthorizationRequest::Page;
    switch (answer.outcome) {
    case Outcome::Denied: signInEnded(cancelled(), Session::SignedOut, Page::Cancelled); return;
    case Outcome::Refused: signInEnded(refused(), Session::Failed, Page::Failed); return;
    case Outcome::FromAnotherIssuer:
        signInEnded(Session::tr("The sign-in's answer did not come from the identity provider"),
                    Session::Failed, Page::Failed);
        return;
    case Outcome::Code: break;
    }
    const quint64 exchangeAttempt = attempt;
    requests.send(
            tokenEndpoint(),
            TokenRequest::codeExchange(answer.code, authorization->redirectUri(), clientId,
                                       authorization->codeVerifier()),
            q,
            [this, exchangeAttempt, nonce = authorization->nonce()](const ProviderAnswer &reply) {
                if (exchangeAttempt == attempt && status == Session::SigningIn)
                    codeExchanged(TokenAnswer::read(reply), nonce, true);
            });
}

void SessionPrivate::codeExchanged(const TokenAnswer &tokens, const QString &nonce,
                                   bool idTokenRequired)
{
    using Page = AuthorizationRequest::Page;
    switch (tokens.outcome) {
    case TokenAnswer::Outcome::Refused:
        signInEnded(refused(), Session::Failed, Page::Failed);
        return;
    case TokenAnswer::Outcome::Unreachable:
        signInEnded(unusable(tokens), Session::Failed, Page::Failed);
        return;
    case TokenAnswer::Outcome::Granted: break;
    }
    // Nothing of an answer whose ID token fails its checks is taken.
    const quint64 exchangeAttempt = attempt;
    checkIdentity(tokens, idTokenExpectations(nonce), idTokenRequired,
                  [this, exchangeAttempt, tokens](const std::optional<Person> &signedIn,
                                                  const IdentityRefusal &refusal) {
                      if (exchangeAttempt != attempt || status != Session::SigningIn)
                          return;
                      if (!signedIn) {
                          qCWarning(HV_SESSION, "The sign-in's ID token was refused: %ls",
                                    qUtf16Printable(refusal.reason));
                          signInEnded(refusal.words, Session::Failed, Page::Failed);
                          return;
                      }
                      idToken = signedIn->isEmpty() ? QString() : tokens.idToken;
                      setPerson(*signedIn);
                      signedInWith(tokens);
                  });
}

void SessionPrivate::signedInWith(const TokenAnswer &tokens)
{
    // The tokens of whoever was signed in before are let go, and a refresh
    // of theirs with them.
    ++generation;
    if (refreshing)
        refreshEnded();
    ++attempt;
    endSignIn(AuthorizationRequest::Page::Done);
    refreshToken.clear();
    profileRefreshTried = false;
    takeTokens(tokens);
    const quint64 signInGeneration = generation;
    updateFromUserInfo([this, signInGeneration] {
        if (signInGeneration == generation)
            store();
    });
    if (tokens.refreshToken.isEmpty() && asksFor("offline_access"_L1)) {
        // Asked for, and not granted: the provider's policy, or a missing
        // prompt=consent.
        qCWarning(HV_SESSION,
                  "The identity provider issued no refresh token for "
                  "offline_access: the sign-in ends with its access token");
        setNotice(Session::tr("You will need to sign in again when this sign-in ends"));
    }
}

void SessionPrivate::openInBrowser(const QUrl &url)
{
    // While the person is on the provider's page, the connection to the
    // token endpoint is opened, so that the code exchange takes one round
    // trip.
    const QUrl token = tokenEndpoint();
    if (token.scheme() == "https"_L1) {
        // Qt keeps the connections of requests that may speak HTTP/2 apart
        // from the others, and a preconnect may speak it only where its TLS
        // configuration offers it: as the token request's does.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setAllowedNextProtocols(
                { QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1 });
        networkAccessManager.connectToHostEncrypted(token.host(), token.port(443), tls);
    } else {
        networkAccessManager.connectToHost(token.host(), token.port(80));
    }
    // The identity API's as well: the profile comes over it once the code
    // is exchanged. The issuer's keys come meanwhile, for the ID token.
    if (useIdentityApi)
        preconnectIdentityApi();
    if (readsIdTokens() && !discovered.jwks.isEmpty())
        keySet.prefetch(discovered.jwks, q_func());
    if (!QDesktopServices::openUrl(url)) {
        signInEnded(Session::tr("No browser could be opened for the sign-in"), Session::Failed,
                    AuthorizationRequest::Page::Failed);
    }
}

void SessionPrivate::endSignIn(AuthorizationRequest::Page page)
{
    Q_Q(Session);
    // The port stops listening once the sign-in ends; the request stays
    // until the next one, so that the browser still gets its page.
    if (authorization)
        authorization->finish(page, callbackText);
    // A sign-in on another device stops polling, and its code goes. It may
    // be the sender of the signal that ends it: it goes once that returns.
    if (device) {
        const bool hadCode = !device->code().userCode.isEmpty();
        device->disconnect(q);
        std::exchange(device, nullptr)->deleteLater();
        if (hadCode)
            Q_EMIT q->userCodeChanged();
    }
}

void SessionPrivate::startDeviceSignIn(quint64 signInAttempt)
{
    Q_Q(Session);
    if (signInAttempt != attempt || status != Session::SigningIn || quitting)
        return;
    if (deviceAuthorizationEndpoint().isEmpty()) {
        signInEnded(Session::tr("The identity provider offers no sign-in on another device"),
                    Session::Failed, AuthorizationRequest::Page::Failed);
        return;
    }
    if (const QString insecure
        = insecureEndpoint({ deviceAuthorizationEndpoint(), tokenEndpoint() });
        !insecure.isEmpty()) {
        signInEnded(insecure, Session::Failed, AuthorizationRequest::Page::Failed);
        return;
    }
    device = new DeviceAuthorization(&requests, q);
    QObject::connect(device, &DeviceAuthorization::codeIssued, q, &Session::userCodeChanged);
    QObject::connect(
            device, &DeviceAuthorization::finished, q,
            [this, signInAttempt](DeviceAuthorization::Outcome outcome, const TokenAnswer &tokens) {
                if (signInAttempt == attempt && status == Session::SigningIn)
                    deviceSignInEnded(outcome, tokens);
            });
    device->start(deviceAuthorizationEndpoint(), tokenEndpoint(), clientId, scope);
    // The profile comes over the identity API's connection once the person
    // has approved, and the ID token is checked with the issuer's keys.
    if (useIdentityApi)
        preconnectIdentityApi();
    if (readsIdTokens() && !discovered.jwks.isEmpty())
        keySet.prefetch(discovered.jwks, q);
}

DeviceAuthorization::Code SessionPrivate::deviceCode() const
{
    return device ? device->code() : DeviceAuthorization::Code();
}

void SessionPrivate::deviceSignInEnded(DeviceAuthorization::Outcome outcome,
                                       const TokenAnswer &tokens)
{
    using Outcome = DeviceAuthorization::Outcome;
    using Page = AuthorizationRequest::Page;
    switch (outcome) {
    case Outcome::Granted: codeExchanged(tokens, QString(), false); return;
    case Outcome::Denied:
        signInEnded(Session::tr("The sign-in was denied on the other device"), Session::SignedOut,
                    Page::Cancelled);
        return;
    case Outcome::Expired:
        signInEnded(Session::tr("The code has expired before anyone used it. Start the sign-in "
                                "again."),
                    Session::SignedOut, Page::Cancelled);
        return;
    case Outcome::Refused: signInEnded(refused(), Session::Failed, Page::Failed); return;
    case Outcome::Unreachable: signInEnded(unreachable(), Session::Failed, Page::Failed); return;
    }
}

void SessionPrivate::signInEnded(const QString &error, Session::Status statusWithoutToken,
                                 AuthorizationRequest::Page page)
{
    ++attempt;
    endSignIn(page);
    setErrorString(error);
    // A person who was signed in before this sign-in stays signed in.
    setStatus(accessToken.isEmpty() ? statusWithoutToken : Session::SignedIn);
}

void SessionPrivate::takeTokens(const TokenAnswer &answer)
{
    accessToken = answer.accessToken;
    // The provider rotates refresh tokens: the new one replaces the spent one.
    if (!answer.refreshToken.isEmpty())
        refreshToken = answer.refreshToken;
    setExpiresAt(answer.expiresIn ? QDateTime::currentDateTimeUtc().addSecs(*answer.expiresIn)
                                  : QDateTime());
    becomeSignedIn();
}

void SessionPrivate::becomeSignedIn()
{
    setErrorString(QString());
    if (notice == tryingAgain())
        setNotice(QString());
    setStatus(Session::SignedIn);
    handOver();
    scheduleTimers();
}

QDateTime SessionPrivate::refreshDueFor(const QDateTime &expiry) const
{
    // The lead time, but never more than half of what is left, so that a
    // short-lived token is not refreshed over and over.
    const qint64 left = std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(expiry));
    const qint64 lead = std::min<qint64>(qint64(refreshLeadTime) * 1000, left / 2);
    return expiry.addMSecs(-lead);
}

void SessionPrivate::scheduleTimers()
{
    refreshAt = QDateTime();
    if (!expiresAt.isValid()) {
        timer.stop();
        clockWatch.stop();
        return;
    }
    clockWatch.start();
    if (!refreshToken.isEmpty()) {
        refreshAt = refreshDueFor(expiresAt);
        // Instances of one application that restored the same sign-in would
        // otherwise all refresh in the same millisecond.
        const qint64 untilDue = QDateTime::currentDateTimeUtc().msecsTo(refreshAt);
        const qint64 spread = std::clamp<qint64>(untilDue / 10, 0, 10000);
        if (spread > 0 && spreadRefreshes)
            refreshAt = refreshAt.addMSecs(-QRandomGenerator::global()->bounded(spread));
    }
    const QDateTime next = refreshAt.isValid() ? refreshAt : expiresAt;
    const qint64 wait = QDateTime::currentDateTimeUtc().msecsTo(next);
    timer.start(std::chrono::milliseconds(std::clamp<qint64>(wait, 0, longestWait)));
}

void SessionPrivate::timerDue()
{
    followClockJump(clockWatch.takeJump());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime next = refreshAt.isValid() ? refreshAt : expiresAt;
    if (next.isValid() && now < next) {
        // A long wait goes in steps.
        timer.start(std::chrono::milliseconds(std::min(now.msecsTo(next), longestWait)));
        return;
    }
    if (refreshAt.isValid())
        refresh();
    else if (expiresAt.isValid() && now >= expiresAt)
        signInExpired();
}

void SessionPrivate::followClockJump(std::chrono::milliseconds jump)
{
    if (jump == std::chrono::milliseconds::zero())
        return;
    qCInfo(HV_SESSION, "The system clock jumped by %lld s", qlonglong(jump.count() / 1000));
    // Set back, the wall clock names the token's expiry later than it is:
    // the deadlines move back with it. Ahead, after a suspend (which the
    // monotonic clock does not count) or set forward, it is taken as right,
    // and what is due now follows.
    if (jump > std::chrono::milliseconds::zero())
        return;
    if (refreshAt.isValid())
        refreshAt = refreshAt.addMSecs(jump.count());
    if (expiresAt.isValid())
        setExpiresAt(expiresAt.addMSecs(jump.count()));
}

void SessionPrivate::signInExpired()
{
    // A refresh under way ends the sign-in or renews it; one still waiting
    // for another instance's lock is given up: that instance, stopped
    // perhaps, may have spent the refresh token.
    if ((refreshing && !refreshLock.isWaiting()) || status != Session::SignedIn)
        return;
    // Nothing renewed the token in time: the sign-in is over. A refresh
    // token that could not be used for want of the provider, or of the
    // lock, stays stored, for the next start.
    if (notice == tryingAgain() || notice == waitingForAnotherInstance())
        setNotice(QString());
    signOutLocally(signInEndedWords(), refreshToken.isEmpty());
}

void SessionPrivate::checkProfile()
{
    const AuthenticationState *state = AuthenticationState::get();
    if (!useIdentityApi || status != Session::SignedIn || state->accessToken() != accessToken)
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

void SessionPrivate::store(std::function<void()> written)
{
    if (!remember) {
        if (written)
            written();
        return;
    }
    const StoredSignIn entry{ accessToken, refreshToken, expiresAt, idToken, person };
    const quint64 storedGeneration = generation;
    secretStore.write(
            storeKey(), entry.toJson(),
            [this, storedGeneration, written = std::move(written)](SecretStore::Outcome outcome) {
                // A sign-out meanwhile has removed the entry again.
                if (outcome == SecretStore::Outcome::Done && storedGeneration == generation
                    && !accessToken.isEmpty())
                    StoredMark::set(storeKey(), true);
                if (outcome == SecretStore::Outcome::Unavailable)
                    storeUnavailable();
                if (written)
                    written();
            });
}

void SessionPrivate::forget()
{
    if (!remember)
        return;
    StoredMark::set(storeKey(), false);
    secretStore.remove(storeKey(), [](SecretStore::Outcome) { });
}

void SessionPrivate::storeUnavailable()
{
    if (std::exchange(storeUnavailableSaid, true))
        return;
    setNotice(Session::tr("The system's secret store cannot be reached: you stay signed in "
                          "for this run only."));
}

void SessionPrivate::signOutLocally(const QString &reason, bool removeEntry)
{
    timer.stop();
    clockWatch.stop();
    refreshAt = QDateTime();
    accessToken.clear();
    refreshToken.clear();
    idToken.clear();
    if (removeEntry)
        forget();
    if (refreshing)
        refreshEnded();
    setExpiresAt(QDateTime());
    setPerson(Person());
    setErrorString(reason);
    setStatus(Session::SignedOut);
    handOver();
}

void SessionPrivate::revoke(const QString &token, const QString &hint)
{
    Q_Q(Session);
    withEndpoints(
            [this, q, token, hint] {
                const QUrl endpoint = revocationEndpoint();
                if (!endpoint.isValid() || !insecureEndpoint({ endpoint }).isEmpty())
                    return;
                requests.send(endpoint, TokenRequest::revocation(token, hint, clientId), q,
                              [](const ProviderAnswer &) { });
            },
            [](const QString &) {});
}

void SessionPrivate::finishPendingWork()
{
    // Qt emits aboutToQuit from QCoreApplication::exit(), which may be
    // called from a slot of this session's own signals, before the store
    // write of the change that emitted them begins: the destructor waits
    // again for what began since, within the same bound.
    if (!quitting) {
        quitting = true;
        quitDeadline.setRemainingTime(quitWait);
    }
    if (requests.pending() == 0 && secretStore.pending() == 0)
        return;
    // A session that is the application object's child is destroyed after
    // that object: no event loop can run then, and nothing under way can
    // finish.
    if (!QCoreApplication::instance() || quitDeadline.hasExpired()) {
        qCWarning(HV_SESSION,
                  "The application quit before the identity provider or the secret store "
                  "answered: what was under way is let go");
        return;
    }
    QEventLoop loop;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [this, &loop] {
        if (requests.pending() == 0 && secretStore.pending() == 0)
            loop.quit();
    });
    bound.start(
            std::chrono::ceil<std::chrono::milliseconds>(quitDeadline.remainingTimeAsDuration()));
    poll.start(5ms);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

/*
    Session
*/

Session::Session(QObject *parent) : QObject(parent), d_ptr(std::make_unique<SessionPrivate>(this))
{
    Q_D(Session);
    connect(&d->timer, &QTimer::timeout, this, [d] { d->timerDue(); });
    connect(AuthenticationState::get(), &AuthenticationState::userInfoChanged, this,
            [d] { d->checkProfile(); });
    d->watchIdentityApi();
    // What is under way when the event loop ends: the new tokens reach the
    // store, and a revocation the provider, before the application goes.
    if (QCoreApplication *application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, [d] { d->finishPendingWork(); });
    }
}

Session::~Session()
{
    // Only on the way out of the application: otherwise the event loop
    // goes on, and a nested one would run the slots of objects that are
    // being destroyed.
    Q_D(Session);
    if (d->quitting)
        d->finishPendingWork();
}

// A property's getter and setter; value is what the getter returns and the
// signal carries, which for an endpoint is the one in use.
#define HV_SESSION_PROPERTY(Type, name, setter, value) \
    void Session::setter(const Type &newValue) \
    { \
        Q_D(Session); \
        if (d->name == newValue) \
            return; \
        d->name = newValue; \
        Q_EMIT name##Changed(value); \
    } \
    Type Session::name() const \
    { \
        const SessionPrivate *d = d_func(); \
        return value; \
    }

HV_SESSION_PROPERTY(QString, clientId, setClientId, d->clientId)
HV_SESSION_PROPERTY(QString, scope, setScope, d->scope)
HV_SESSION_PROPERTY(QUrl, redirectUri, setRedirectUri, d->redirectUri)
HV_SESSION_PROPERTY(QString, prompt, setPrompt, d->prompt)
HV_SESSION_PROPERTY(QString, callbackText, setCallbackText, d->callbackText)
HV_SESSION_PROPERTY(QUrl, authorizationUrl, setAuthorizationUrl, d->authorizationEndpoint())
HV_SESSION_PROPERTY(QUrl, tokenUrl, setTokenUrl, d->tokenEndpoint())
HV_SESSION_PROPERTY(QUrl, revocationUrl, setRevocationUrl, d->revocationEndpoint())
HV_SESSION_PROPERTY(QUrl, deviceAuthorizationUrl, setDeviceAuthorizationUrl,
                    d->deviceAuthorizationEndpoint())

#undef HV_SESSION_PROPERTY

QUrl Session::issuer() const
{
    return d_func()->issuer;
}

void Session::setIssuer(const QUrl &issuer)
{
    Q_D(Session);
    if (d->issuer == issuer)
        return;
    d->issuer = issuer;
    // The endpoints read from another issuer's metadata are not this one's.
    d->forgetDiscovered();
    Q_EMIT issuerChanged(issuer);
}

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
    if (d->status == SignedIn && !d->refreshing)
        d->scheduleTimers();
}

bool Session::useIdentityApi() const
{
    return d_func()->useIdentityApi;
}

void Session::setUseIdentityApi(bool use)
{
    Q_D(Session);
    if (d->useIdentityApi == use)
        return;
    d->useIdentityApi = use;
    Q_EMIT useIdentityApiChanged(use);
}

QString Session::subject() const
{
    return d_func()->person.subject();
}

QString Session::name() const
{
    return d_func()->person.name();
}

QString Session::email() const
{
    return d_func()->person.email();
}

bool Session::emailVerified() const
{
    return d_func()->person.emailVerified();
}

QUrl Session::picture() const
{
    return d_func()->person.picture();
}

QVariantMap Session::claims() const
{
    return d_func()->person.claims().toVariantMap();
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

QString Session::userCode() const
{
    return d_func()->deviceCode().userCode;
}

QUrl Session::verificationUri() const
{
    return d_func()->deviceCode().verificationUri;
}

QUrl Session::verificationUriComplete() const
{
    return d_func()->deviceCode().verificationUriComplete;
}

QDateTime Session::userCodeExpiresAt() const
{
    return d_func()->deviceCode().expiresAt;
}

void Session::signIn()
{
    Q_D(Session);
    if (d->quitting)
        return;
    if (d->status == SigningIn)
        d->endSignIn(AuthorizationRequest::Page::Cancelled);
    const quint64 attempt = ++d->attempt;
    d->setErrorString(QString());
    d->setStatus(SigningIn);
    d->withEndpoints([d, attempt] { d->startSignIn(attempt); },
                     [d, attempt](const QString &error) {
                         if (attempt == d->attempt && d->status == SigningIn)
                             d->signInEnded(error, Failed, AuthorizationRequest::Page::Failed);
                     });
}

void Session::signInOnAnotherDevice()
{
    Q_D(Session);
    if (d->quitting)
        return;
    if (d->status == SigningIn)
        d->endSignIn(AuthorizationRequest::Page::Cancelled);
    const quint64 attempt = ++d->attempt;
    d->setErrorString(QString());
    d->setStatus(SigningIn);
    // Endpoints given by hand need no metadata.
    if (!d->deviceAuthorizationUrl.isEmpty() && !d->tokenUrl.isEmpty()) {
        d->startDeviceSignIn(attempt);
        return;
    }
    d->withEndpoints([d, attempt] { d->startDeviceSignIn(attempt); },
                     [d, attempt](const QString &error) {
                         if (attempt == d->attempt && d->status == SigningIn)
                             d->signInEnded(error, Failed, AuthorizationRequest::Page::Failed);
                     });
}

void Session::cancel()
{
    Q_D(Session);
    if (d->status != SigningIn && d->status != Restoring)
        return;
    if (d->status == Restoring || (d->refreshing && d->accessToken.isEmpty())) {
        // The start's restore, or its refresh, is what is cancelled.
        ++d->generation;
        if (d->refreshing)
            d->refreshEnded();
    }
    d->signInEnded(QString(), SignedOut, AuthorizationRequest::Page::Cancelled);
}

void Session::signOut()
{
    Q_D(Session);
    // A sign-in under way ends too: its redirect, should it still come,
    // signs nobody in.
    if (d->status == SigningIn)
        d->endSignIn(AuthorizationRequest::Page::Cancelled);
    ++d->attempt;
    ++d->generation;
    // Revoking the refresh token ends the grant at the provider (RFC 7009);
    // the access token where there is none.
    const QString token = d->refreshToken.isEmpty() ? d->accessToken : d->refreshToken;
    const QString hint = d->refreshToken.isEmpty() ? u"access_token"_s : u"refresh_token"_s;
    d->signOutLocally(QString());
    if (!token.isEmpty())
        d->revoke(token, hint);
}

void Session::restore()
{
    Q_D(Session);
    // Only where nobody is signed in, or signing in: a current sign-in is
    // never replaced by what the store holds.
    if (!d->remember || d->status == SigningIn || d->status == Restoring
        || !d->accessToken.isEmpty())
        return;
    d->setStatus(Restoring);
    // The profile's connection opens while the store is read, where a
    // sign-in is known to be stored.
    if (d->useIdentityApi && StoredMark::isSet(d->storeKey()))
        preconnectIdentityApi();
    const quint64 generation = d->generation;
    d->secretStore.read(
            d->storeKey(), [d, generation](SecretStore::Outcome outcome, const QByteArray &data) {
                if (d->status != Restoring || generation != d->generation)
                    return; // a sign-in has begun meanwhile
                if (outcome == SecretStore::Outcome::Unavailable)
                    d->storeUnavailable();
                // The entry stays, for a restore once the store is unlocked.
                if (outcome == SecretStore::Outcome::Locked)
                    d->setNotice(SessionWords::storeLocked());
                if (outcome != SecretStore::Outcome::Done) {
                    if (outcome == SecretStore::Outcome::NotFound)
                        StoredMark::set(d->storeKey(), false);
                    d->setStatus(SignedOut);
                    return;
                }
                const std::optional<StoredSignIn> stored = StoredSignIn::fromJson(data);
                if (!stored) {
                    d->forget();
                    d->setNotice(
                            tr("The stored sign-in could not be read, and was removed. Sign in "
                               "again."));
                    d->setStatus(SignedOut);
                    return;
                }
                const QDateTime now = QDateTime::currentDateTimeUtc();
                if (!stored->accessToken.isEmpty() && stored->expiresAt > now) {
                    // Life left: the profile comes without any token request,
                    // and the person is the one stored.
                    d->accessToken = stored->accessToken;
                    d->refreshToken = stored->refreshToken;
                    d->idToken = stored->idToken;
                    d->setPerson(stored->person);
                    d->setExpiresAt(stored->expiresAt.toUTC());
                    d->setStatus(SignedIn);
                    d->handOver();
                    d->scheduleTimers();
                } else if (!stored->refreshToken.isEmpty()) {
                    // The person is shown while the token is renewed.
                    d->refreshToken = stored->refreshToken;
                    d->idToken = stored->idToken;
                    d->setPerson(stored->person);
                    d->setStatus(SigningIn);
                    d->refresh();
                } else {
                    d->forget();
                    d->setErrorString(signInEndedWords());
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
