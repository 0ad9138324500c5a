// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

import QtQml
import Halvane.Authentication 1.0

QtObject {
    Component.onCompleted: {
        // Only the token type matters here; an empty token sends nothing.
        AuthenticationState.parseAccessToken("https://app.example/callback#token_type=Bearer")
        const type = AuthenticationState.accessTokenType
        console.info("accessTokenType:", type)
        Qt.exit(type === AuthenticationState.BearerTokenType ? 0 : 1)
    }
}
