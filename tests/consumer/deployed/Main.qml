// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

import QtQml
import Halvane.Authentication 1.0

// Signs in with the redirect URL it is given and exits 0 once the profile
// of a bearer token has arrived.
QtObject {
    id: root

    required property string redirectUrl

    property Connections connections: Connections {
        target: AuthenticationState

        function onUserInfoChanged() {
            const signedIn = AuthenticationState.accessTokenType === AuthenticationState.BearerTokenType
                    && AuthenticationState.userId !== ""
            console.info(signedIn ? "signed in as " + AuthenticationState.userName : "not signed in")
            Qt.exit(signedIn ? 0 : 1)
        }
    }

    Component.onCompleted: AuthenticationState.parseAccessToken(root.redirectUrl)
}
