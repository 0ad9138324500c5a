// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The sign-in example: a person signs in through the system browser, stays
// signed in across runs, and signs out, through one Session.

pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Halvane.Authentication
import Halvane.Authentication.Session

ApplicationWindow {
    id: window

    required property url issuer
    required property string clientId
    required property url redirectUri
    // For the demo and the tests: sign in at start, sign out once signed
    // in, save a screenshot of each state and quit at the end.
    property bool signInAtStart
    property bool signOutWhenSignedIn
    property string screenshotDirectory

    readonly property bool signedIn: session.status === Session.SignedIn
    readonly property string fullName: (AuthenticationState.firstName + " "
                                        + AuthenticationState.lastName).trim()

    width: 640
    height: 480
    visible: true
    title: qsTr("Sign-in example")

    //! [session]
    Session {
        id: session
        issuer: window.issuer
        clientId: window.clientId
        redirectUri: window.redirectUri
        // A remembered sign-in comes back by itself at start.
    }
    //! [session]

    Pane {
        id: page
        anchors.fill: parent

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        RowLayout {
            spacing: 12

            Image {
                id: picture
                objectName: "picture"
                source: window.signedIn ? (AuthenticationState.profileImages.large ?? "") : ""
                visible: status === Image.Ready
                sourceSize: Qt.size(64, 64)
                Layout.preferredWidth: 64
                Layout.preferredHeight: 64
            }
            ColumnLayout {
                Label {
                    text: {
                        switch (session.status) {
                        case Session.SigningIn: return qsTr("Signing in…")
                        case Session.SignedIn: return window.fullName || qsTr("Signed in")
                        case Session.Failed: return qsTr("Not signed in")
                        // A moment at start, while the secret store is read.
                        case Session.Restoring: return 
                        default: return qsTr("Signed out")
                        }
                    }
                    font.pixelSize: 22
                    font.bold: true
                }
                Label {
                    text: AuthenticationState.emailId
                    visible: window.signedIn && text.length > 0
                }
            }
            BusyIndicator {
                running: session.status === Session.SigningIn
                visible: running
            }
        }

        Label {
            text: session.status === Session.SigningIn
                  ? qsTr("Sign in on the page that opened in your browser.") : ""
            visible: text.length > 0
        }
        Label {
            objectName: "error"
            text: session.errorString
            visible: text.length > 0
            color: "#a4161a"
            font.bold: true
        }
        Label {
            objectName: "notice"
            text: session.notice
            visible: text.length > 0
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        Item { Layout.fillHeight: true }

        //! [buttons]
        RowLayout {
            Button {
                text: qsTr("Sign in")
                visible: session.status !== Session.SignedIn
                         && session.status !== Session.Restoring
                enabled: session.status !== Session.SigningIn
                onClicked: session.signIn()
            }
            Button {
                text: qsTr("Cancel")
                visible: session.status === Session.SigningIn
                onClicked: session.cancel()
            }
            Button {
                text: qsTr("Sign out")
                visible: session.status === Session.SignedIn
                onClicked: session.signOut()
            }
        }
        //! [buttons]
    }
    }

    // The demo's and the tests' part: what the window shows, on standard
    // output, and a screenshot of each state.
    property bool signInTried
    property bool finishing

    function report() {
        console.info("signin: " + ["SignedOut", "SigningIn", "SignedIn", "Failed",
                                    "Restoring"][session.status]
                     + (window.signedIn ? " as " + window.fullName + ", "
                                          + AuthenticationState.emailId + ", picture "
                                          + ["none", "ready", "loading", "error"][picture.status]
                                        : "")
                     + (session.errorString ? " (" + session.errorString + ")" : "")
                     + (session.notice ? " [" + session.notice + "]" : ""))
    }

    function saveScreenshot(name: string, then: var) {
        if (screenshotDirectory.length === 0) {
            then()
            return
        }
        // Two frames, so that the last change is on screen.
        Qt.callLater(() => Qt.callLater(() => page.grabToImage(result => {
            result.saveToFile(screenshotDirectory + "/" + name + ".png")
            console.info("signin: screenshot " + screenshotDirectory + "/" + name + ".png")
            then()
        })))
    }

    function settle() {
        if (finishing || session.status === Session.Restoring)
            return
        if (session.status === Session.SigningIn) {
            if (signInTried)
                saveScreenshot("signing-in", () => {})
            return
        }
        const fine = session.errorString.length === 0
        const pictureComing = AuthenticationState.profileImages.large !== undefined
                && picture.status !== Image.Ready && picture.status !== Image.Error
        if (session.status === Session.SignedIn && fine
                && (AuthenticationState.userId === "" || pictureComing)) {
            return // the profile and the picture are on their way
        }
        report()
        if (session.status === Session.SignedIn && fine) {
            finishing = !signOutWhenSignedIn && screenshotDirectory.length > 0
            saveScreenshot("signed-in", () => {
                if (signOutWhenSignedIn)
                    session.signOut()
                else if (screenshotDirectory.length > 0)
                    Qt.quit()
            })
        } else if (session.status === Session.SignedOut && fine && signInAtStart && !signInTried) {
            signInTried = true
            session.signIn()
        } else if (screenshotDirectory.length > 0) {
            const failed = session.status === Session.Failed || !fine
            finishing = true
            saveScreenshot(failed ? "failed" : "signed-out", () => Qt.exit(failed ? 1 : 0))
        }
    }

    Connections {
        target: session
        function onStatusChanged() { window.settle() }
        function onErrorStringChanged() { window.settle() }
    }
    Connections {
        target: AuthenticationState
        function onUserInfoChanged() { window.settle() }
    }
    Connections {
        target: picture
        function onStatusChanged() { window.settle() }
    }
    Component.onCompleted: settle()
}
