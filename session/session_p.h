// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_SESSION_P_H
#define HV_SESSION_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include "authorizationrequest_p.h"
#include "clockwatch_p.h"
#include "deviceauthorization_p.h"
#include "discovery_p.h"
#include "keyset_p.h"
#include "person_p.h"
#include "providerrequest_p.h"
#include "refreshlock_p.h"
#include "secretstore_p.h"
#include "session.h"
#include "storedsignin_p.h"
#include "tokenrequest_p.h"

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qpointer.h>
#include <QtCore/qtimer.h>
#include <QtNetwork/qnetworkaccessmanager.h>

#include <functional>

namespace Hv {

// The state machine behind Session: which sign-in is current, when it is
// refreshed, and what of it the secret store keeps. The protocol steps are
// apart: Discovery, AuthorizationRequest, TokenAnswer and TokenRequest,
// ProviderRequests, IdToken, KeySet, UserInfo, RefreshLock, SecretStore and
// the StoredSignIn entry's format; the refresh is in refresh.cpp, the
// person in identity.cpp.
class SessionPrivate
{
    Q_DECLARE_PUBLIC(Session)

public:
    explicit SessionPrivate(Session *owner);
    virtual ~SessionPrivate();

    void setStatus(Session::Status value);
    void setErrorString(const QString &value);
    void setNotice(const QString &value);
    void setExpiresAt(const QDateTime &value);

    bool asksFor(QLatin1StringView scopeValue) const;
    // The endpoints in use: those given by hand, else the issuer's.
    QUrl authorizationEndpoint() const;
    QUrl tokenEndpoint() const;
    QUrl revocationEndpoint() const;
    QUrl deviceAuthorizationEndpoint() const;
    // Runs next once the endpoints are known, from the issuer's metadata
    // where they were not given by hand; calls failed with the reason
    // otherwise.
    void withEndpoints(std::function<void()> next, std::function<void(const QString &)> failed);
    void forgetDiscovered();
    QString insecureEndpoint(std::initializer_list<QUrl> endpoints) const;

    // The sign-in through the browser.
    void startSignIn(quint64 attempt);
    void authorizationAnswered(const AuthorizationRequest::Answer &answer);
    // The answer of a code exchange or a device grant; nonce is what the ID
    // token must carry, and an OpenID sign-in through the browser must have
    // one (OpenID Connect Core 1.0, section 3.1.3.3).
    void codeExchanged(const TokenAnswer &tokens, const QString &nonce, bool idTokenRequired);
    void signedInWith(const TokenAnswer &tokens);
    void openInBrowser(const QUrl &url);
    void signInEnded(const QString &error, Session::Status statusWithoutToken,
                     AuthorizationRequest::Page page);
    void endSignIn(AuthorizationRequest::Page page);

    // The sign-in on another device (RFC 8628).
    void startDeviceSignIn(quint64 attempt);
    void deviceSignInEnded(DeviceAuthorization::Outcome outcome, const TokenAnswer &tokens);
    // The code of the sign-in on another device under way, or an empty one.
    DeviceAuthorization::Code deviceCode() const;

    // Tokens, and their renewal.
    void takeTokens(const TokenAnswer &answer);
    void refresh();
    void followClockJump(std::chrono::milliseconds jump);
    void refreshWhileLocked(quint64 refreshGeneration);
    void refreshWith(const QString &token, bool retried);
    void refreshAnswered(const TokenAnswer &answer, const QString &sentToken, bool retried);
    void refreshEnded();
    bool adopt(const StoredSignIn &stored);
    void refreshGranted(const TokenAnswer &answer);
    // Calls done with the stored sign-in where it holds a refresh token
    // other than than: one that another instance wrote.
    void readNewerStored(const QString &than,
                         std::function<void(const std::optional<StoredSignIn> &)> done);
    void becomeSignedIn();
    QDateTime refreshDueFor(const QDateTime &expiry) const;
    void scheduleTimers();
    void timerDue();
    void signInExpired();
    void handOver();
    void checkProfile();
    // Where the identity API refuses the access token (401) and no refresh
    // token can renew it, the sign-in is over. A failure of any other kind
    // keeps it.
    void watchIdentityApi();

    // Who is signed in (identity.cpp): the ID token checked, and UserInfo.
    bool readsIdTokens() const;
    // Calls done with the person of the answer's ID token: an empty one
    // where the sign-in is not OpenID Connect's or names no key set; the
    // refusal's words and reason otherwise.
    struct IdentityRefusal
    {
        QString words;
        QString reason;
        // Nothing was checked, for want of the issuer's keys.
        bool keysUnavailable = false;
    };
    void checkIdentity(
            const TokenAnswer &tokens, const IdToken::Expectations &expected, bool required,
            std::function<void(const std::optional<Person> &, const IdentityRefusal &)> done);
    IdToken::Expectations idTokenExpectations(const QString &nonce) const;
    // Adds what UserInfo says of the person, then calls then.
    void updateFromUserInfo(std::function<void()> then);
    void setPerson(const Person &value);

    // The secret store.
    void store(std::function<void()> written = nullptr);
    void forget();
    QString storeKey() const;
    void storeUnavailable();

    void signOutLocally(const QString &reason, bool removeEntry = true);
    void revoke(const QString &token, const QString &hint);
    // On aboutToQuit, and in the destructor after it: lets store writes,
    // token requests and revocations under way finish, within a bound,
    // before the application ends.
    void finishPendingWork();

    Session *q_ptr;

    QUrl issuer;
    QUrl authorizationUrl;
    QUrl tokenUrl;
    QUrl revocationUrl;
    QUrl deviceAuthorizationUrl;
    QString clientId;
    QString scope = QStringLiteral("profile offline_access");
    QUrl redirectUri;
    QString prompt;
    QString callbackText;
    bool remember = true;
    int refreshLeadTime = 60;
    bool useIdentityApi = true;

    Session::Status status = Session::SignedOut;
    QString errorString;
    QString notice;
    QDateTime expiresAt;

    // Secrets: in memory, and in the secret store where remembered; never
    // in a log, a file or a setting.
    QString accessToken;
    QString refreshToken;
    QString idToken;
    Person person;

    // Read from the issuer's metadata; empty until then.
    ProviderEndpoints discovered;
    QUrl discoveredFor;

    // Each sign-in through the browser is an attempt of its own: the answers
    // of an earlier one are let go.
    quint64 attempt = 0;
    // Tokens of one person's sign-in: a sign-out, or another sign-in, lets
    // go of the answers to the refreshes and restores of the earlier one.
    quint64 generation = 0;
    QPointer<AuthorizationRequest> authorization;
    QPointer<DeviceAuthorization> device;
    bool refreshing = false;
    // One refresh is tried when the API refuses the profile.
    bool profileRefreshTried = false;
    bool storeUnavailableSaid = false;
    bool quitting = false;
    QDateTime refreshAt;

    // Instances that restored one sign-in refresh at spread times.
    bool spreadRefreshes = true;
    std::chrono::milliseconds refreshRetry{ 15000 };
    // The whole quit's bound, from aboutToQuit to the destructor.
    std::chrono::milliseconds quitWait{ 5000 };
    QDeadlineTimer quitDeadline;

    QNetworkAccessManager networkAccessManager;
    ProviderRequests requests{ &networkAccessManager };
    KeySet keySet{ &requests };
    QTimer timer;
    ClockWatch clockWatch{ [this] { timerDue(); } };
    RefreshLock refreshLock;
    SecretStore secretStore;
};

} // namespace Hv

#endif // HV_SESSION_P_H
