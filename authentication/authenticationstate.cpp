// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "authenticationstate.h"
#include "authenticationstate_p.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qmetatype.h>
#include <QtCore/qurlquery.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtQml/qjsengine.h>

using namespace Qt::StringLiterals;

namespace Hv {

AuthenticationState *AuthenticationState::s_singletonInstance = nullptr;

AuthenticationStatePrivate::AuthenticationStatePrivate(AuthenticationState *owner) : q_ptr(owner)
{
}

AuthenticationStatePrivate::~AuthenticationStatePrivate() = default;

void AuthenticationStatePrivate::clearUserInfo()
{
    Q_Q(AuthenticationState);
    userId.clear();
    userName.clear();
    emailId.clear();
    firstName.clear();
    lastName.clear();
    emailVerified = false;
    countryCode.clear();
    language.clear();
    profileImages.clear();
    eidmGuid.clear();
    Q_EMIT q->userInfoChanged();
}

bool AuthenticationStatePrivate::hasBearerToken() const
{
    return !accessToken.isEmpty() && accessTokenType == Authentication::BearerTokenType;
}

AuthenticationState::AuthenticationState()
    : d_ptr(std::make_unique<AuthenticationStatePrivate>(this))
{
}

AuthenticationState::~AuthenticationState()
{
    Q_D(AuthenticationState);
    // Replies still pending are destroyed with the manager below, while this
    // object is still alive; make sure none of them reaches a reply handler.
    const auto pendingReplies = d->networkAccessManager.findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : pendingReplies)
        reply->disconnect(this);

    if (s_singletonInstance == this)
        s_singletonInstance = nullptr;
}

AuthenticationState *AuthenticationState::create(QQmlEngine *, QJSEngine *)
{
    return get();
}

AuthenticationState *AuthenticationState::get()
{
    if (s_singletonInstance)
        return s_singletonInstance;

    // The names under which code written inside the namespaces refers to the
    // enumeration, for string-based lookups such as old-style connections.
    qRegisterMetaType<Authentication::AccessTokenType>("AccessTokenType");
    qRegisterMetaType<Authentication::AccessTokenType>("Hv::AccessTokenType");

    s_singletonInstance = new AuthenticationState;
    // Every engine shares this one instance, so none of them may take it over
    // and delete it when it goes away.
    QJSEngine::setObjectOwnership(s_singletonInstance, QJSEngine::CppOwnership);
    // Qt Network must not outlive the application object: a manager left with
    // a request in flight crashes at exit. The instance goes with the
    // application (post routines run while it is destroyed), and the next
    // get() builds a new one.
    qAddPostRoutine([] { delete s_singletonInstance; });
    return s_singletonInstance;
}

QString AuthenticationState::accessToken() const
{
    return d_func()->accessToken;
}

Authentication::AccessTokenType AuthenticationState::accessTokenType() const
{
    return d_func()->accessTokenType;
}

QString AuthenticationState::userId() const
{
    return d_func()->userId;
}

QString AuthenticationState::userName() const
{
    return d_func()->userName;
}

QString AuthenticationState::emailId() const
{
    return d_func()->emailId;
}

QString AuthenticationState::firstName() const
{
    return d_func()->firstName;
}

QString AuthenticationState::lastName() const
{
    return d_func()->lastName;
}

bool AuthenticationState::emailVerified() const
{
    return d_func()->emailVerified;
}

QString AuthenticationState::countryCode() const
{
    return d_func()->countryCode;
}

QString AuthenticationState::language() const
{
    return d_func()->language;
}

QVariantMap AuthenticationState::profileImages() const
{
    return d_func()->profileImages;
}

QString AuthenticationState::eidmGuid() const
{
    return d_func()->eidmGuid;
}

QString AuthenticationState::analyticsId() const
{
    return d_func()->analyticsId;
}

void AuthenticationState::setAccessTokenType(const QString &tokenType)
{
    Q_D(AuthenticationState);
    const auto type = tokenType == "Bearer"_L1 ? Authentication::BearerTokenType
                                               : Authentication::InvalidTokenType;
    if (type == d->accessTokenType)
        return;
    d->accessTokenType = type;
    Q_EMIT accessTokenTypeChanged(type);
}

void AuthenticationState::setAccessToken(const QString &token)
{
    Q_D(AuthenticationState);
    if (token == d->accessToken)
        return;
    d->accessToken = token;
    Q_EMIT accessTokenChanged(token);
    d->fetchUserProfile();
    d->fetchAnalyticsId();
}

void AuthenticationState::parseAccessToken(const QUrl &url)
{
    const QUrlQuery fragment(url.fragment(QUrl::PrettyDecoded));
    // Fully decoded: a form-encoded token keeps its "+", "/" and "=" intact.
    setAccessTokenType(fragment.queryItemValue(u"token_type"_s, QUrl::FullyDecoded));
    setAccessToken(fragment.queryItemValue(u"access_token"_s, QUrl::FullyDecoded));
}

} // namespace Hv
