// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Each access token of the Session goes to AuthenticationState: through its
// public setters, which fetch the profile from the identity API; or, for an
// application without that API, into its private data, so that nothing is
// asked of the API host. What the API answers is watched for a refused
// token. The private class is not exported: this file alone needs its
// layout.

#include "session_p.h"
#include "sessionlogging_p.h"
#include "sessionwords_p.h"

#include "authenticationstate_p.h"

#include <HVAuthentication/authenticationstate.h>

using namespace Qt::StringLiterals;

namespace Hv {

void SessionPrivate::handOver()
{
    AuthenticationState *state = AuthenticationState::get();
    const bool signedIn = !accessToken.isEmpty();
    if (useIdentityApi) {
        if (signedIn)
            state->setAccessTokenType(u"Bearer"_s);
        state->setAccessToken(accessToken);
        if (!signedIn)
            state->setAccessTokenType(QString());
        return;
    }
    // Without an identity API, the state holds the token for code written
    // for it, and asks no API host for a profile.
    AuthenticationStatePrivate *d = state->d_func();
    auto setType = [state, d](Authentication::AccessTokenType type) {
        if (d->accessTokenType != type) {
            d->accessTokenType = type;
            Q_EMIT state->accessTokenTypeChanged(type);
        }
    };
    if (signedIn)
        setType(Authentication::BearerTokenType);
    if (d->accessToken != accessToken) {
        d->accessToken = accessToken;
        Q_EMIT state->accessTokenChanged(accessToken);
    }
    if (!signedIn)
        setType(Authentication::InvalidTokenType);
}

void SessionPrivate::watchIdentityApi()
{
    Q_Q(Session);
    QNetworkAccessManager *api = &AuthenticationState::get()->d_func()->networkAccessManager;
    QObject::connect(api, &QNetworkAccessManager::finished, q, [this, q](QNetworkReply *reply) {
        if (!useIdentityApi || status != Session::SignedIn || !refreshToken.isEmpty()
            || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 401
            || reply->request().rawHeader("Authorization") != "Bearer " + accessToken.toLatin1()) {
            return;
        }
        qCWarning(HV_SESSION,
                  "The identity API refused the access token, and no refresh "
                  "token can renew it");
        // After the state has taken the reply in.
        QMetaObject::invokeMethod(
                q,
                [this, token = accessToken] {
                    if (accessToken == token && status == Session::SignedIn)
                        signOutLocally(SessionWords::signedOutByProvider());
                },
                Qt::QueuedConnection);
    });
}

} // namespace Hv
