// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Halvane.Authentication 1.0

ApplicationWindow {
    id: window

    required property SignInSession session
    property string redirectUrl

    // Signed in once the identity service accepted the token and sent the profile.
    readonly property bool signedIn: AuthenticationState.accessTokenType === 1
                                     && AuthenticationState.userId.length > 0
    readonly property string firstImage: {
        const images = AuthenticationState.profileImages
        for (const key in images) {
            if (typeof images[key] === "string")
                return images[key]
        }
        return ""
    }

    // A token is a secret: show that there is one, never what it is.
    function masked(token: string): string {
        return token.length > 0 ? "\u2022\u2022\u2022\u2022 (" + token.length + " characters)"
                                : "none"
    }

    function log(text: string) {
        events.append({ message: text })
        console.info(text)
    }

    width: 640
    height: 480
    visible: true
    title: qsTr("Sign-in example")

    Connections {
        target: AuthenticationState

        function onAccessTokenTypeChanged(tokenType) {
            window.log("accessTokenTypeChanged: tokenType=" + tokenType)
        }
        function onAccessTokenChanged(token) {
            window.log("accessTokenChanged: token=" + window.masked(token))
        }
        function onUserInfoChanged() {
            window.log("userInfoChanged: userName=" + AuthenticationState.userName)
        }
        function onAnalyticsIdChanged(analyticsId) {
            window.log("analyticsIdChanged: analyticsId=" + analyticsId)
        }
    }

    Connections {
        target: window.session

        function onLastWarningChanged(warning) {
            window.log("warning: " + warning)
        }
    }

    ListModel {
        id: events
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        Label {
            objectName: "status"
            text: window.signedIn ? qsTr("Signed in") : qsTr("Signed out")
            font.pixelSize: 22
            font.bold: true
        }

        GridLayout {
            columns: 2
            columnSpacing: 12
            rowSpacing: 4

            Label { text: qsTr("Name") }
            Label {
                objectName: "name"
                text: (AuthenticationState.firstName + " " + AuthenticationState.lastName).trim()
            }
            Label { text: qsTr("Email") }
            Label {
                objectName: "email"
                text: AuthenticationState.emailId
                      + (AuthenticationState.emailVerified ? " \u2714 " + qsTr("verified") : "")
            }
            Label { text: qsTr("Country") }
            Label {
                objectName: "country"
                text: AuthenticationState.countryCode
            }
            Label { text: qsTr("Language") }
            Label {
                objectName: "language"
                text: AuthenticationState.language
            }
            Label { text: qsTr("Profile image") }
            Label {
                objectName: "image"
                text: window.firstImage
                elide: Text.ElideMiddle
                Layout.maximumWidth: 460
            }
            Label { text: qsTr("Analytics id") }
            Label {
                objectName: "analyticsId"
                text: AuthenticationState.analyticsId
            }
            Label { text: qsTr("Token") }
            Label {
                objectName: "token"
                text: window.masked(AuthenticationState.accessToken)
            }
        }

        Label {
            objectName: "warning"
            text: window.session.lastWarning
            color: "firebrick"
            visible: text.length > 0
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        RowLayout {
            Layout.fillWidth: true

            TextField {
                id: urlField
                text: window.redirectUrl
                placeholderText: qsTr("Sign-in redirect URL")
                echoMode: TextInput.Password
                Layout.fillWidth: true
            }
            Button {
                text: qsTr("Sign in")
                onClicked: AuthenticationState.parseAccessToken(urlField.text)
            }
        }

        ListView {
            model: events
            clip: true
            Layout.fillWidth: true
            Layout.fillHeight: true
            delegate: Label {
                required property string message
                text: "\u2022 " + message
                font.pixelSize: 12
            }
        }
    }
}
