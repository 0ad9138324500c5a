// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Each access token of the Session goes to AuthenticationState: through its
// public setters, which fetch the profile from the identity API; or, for an
// application without that API, into its private data, so that nothing is
// asked of the API host. The private class is not exported: this file alone
// needs its layout.

#include "session_p.h"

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

} // namespace Hv
