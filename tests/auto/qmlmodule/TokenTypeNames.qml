// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

import QtQml
import Halvane.Authentication

// The token types by name, in bindings and in a function, as an application
// writes them.
QtObject {
    readonly property int invalid: AuthenticationState.InvalidTokenType
    readonly property int bearer: AuthenticationState.BearerTokenType
    readonly property bool signedIn: AuthenticationState.accessTokenType
                                     === AuthenticationState.BearerTokenType

    function isBearer(): bool {
        return AuthenticationState.accessTokenType === AuthenticationState.BearerTokenType
    }
}
