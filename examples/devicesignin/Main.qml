// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// A full-screen window that signs a person in on another device: it shows
// the code, a QR code of the provider's page and a countdown, then the
// person's name and picture.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halvane.Authentication
import Halvane.Authentication.Session

ApplicationWindow {
    id: window

    required property url issuer
    required property string clientId
    // The demo's part: a screenshot of each state, and quit once signed in.
    property string screenshotDirectory

    visibility: Window.FullScreen
    width: 1024
    height: 768
    title: qsTr("Device sign-in")
    color: "#14202b"

    //! [session]
    Session {
        id: session
        issuer: window.issuer
        clientId: window.clientId
        // Nobody is signed in after the start: the code goes on screen.
        onStatusChanged: {
            if (session.status === Session.SignedOut && session.errorString.length === 0)
                session.signInOnAnotherDevice()
        }
    }
    //! [session]

    // Seconds left for the code, counted down on screen.
    property int secondsLeft
    Timer {
        interval: 1000
        repeat: true
        triggeredOnStart: true
        running: session.userCode.length > 0
        onTriggered: window.secondsLeft = Math.max(
                         0, Math.round((session.userCodeExpiresAt - new Date()) / 1000))
    }

    Rectangle {
        id: screen
        anchors.fill: parent
        color: "#14202b"

        StackLayout {
            id: page
            anchors.fill: parent
            anchors.margins: 48
            currentIndex: session.status === Session.SignedIn ? 2
                                                              : session.userCode.length > 0 ? 1 : 0

            // Waiting for the provider, or ended: what happened, and a way on.
            Item {
                ColumnLayout {
                    anchors.centerIn: parent
                    spacing: 24
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: session.errorString.length > 0 ? session.errorString
                                                             : qsTr("Getting a code…")
                        color: "white"
                        font.pixelSize: 32
                    }
                    Button {
                        Layout.alignment: Qt.AlignHCenter
                        visible: session.status !== Session.SigningIn
                                 && session.status !== Session.Restoring
                        text: qsTr("Get a new code")
                        font.pixelSize: 24
                        onClicked: session.signInOnAnotherDevice()
                    }
                }
            }

            //! [code]
            Item {
                RowLayout {
                    anchors.centerIn: parent
                    spacing: 48
                    VerificationCode {
                        Layout.preferredWidth: Math.min(page.width * 0.42, page.height * 0.9)
                        Layout.preferredHeight: Layout.preferredWidth
                        // The page with the code in it, where the provider
                        // names one (RFC 8628, section 3.3.1); otherwise the page.
                        text: session.verificationUriComplete.toString() !== ""
                              ? session.verificationUriComplete.toString()
                              : session.verificationUri.toString()
                    }
                    ColumnLayout {
                        Layout.maximumWidth: page.width * 0.5
                        spacing: 16
                        Label {
                            text: qsTr("Sign in on your phone")
                            color: "white"
                            font.pixelSize: 34
                            font.bold: true
                        }
                        Label {
                            text: qsTr("Scan the code, or go to")
                            color: "#c9d4de"
                            font.pixelSize: 22
                        }
                        Label {
                            Layout.fillWidth: true
                            text: session.verificationUri.toString()
                            wrapMode: Text.WrapAnywhere
                            color: "white"
                            font.pixelSize: 24
                        }
                        Label {
                            text: qsTr("and enter")
                            color: "#c9d4de"
                            font.pixelSize: 22
                        }
                        Label {
                            text: session.userCode
                            color: "white"
                            font.pixelSize: 56
                            font.family: "DejaVu Sans Mono"
                            font.bold: true
                        }
                        Label {
                            text: qsTr("The code expires in %1:%2")
                                      .arg(Math.floor(window.secondsLeft / 60))
                                      .arg(String(window.secondsLeft % 60).padStart(2, "0"))
                            color: "#c9d4de"
                            font.pixelSize: 20
                        }
                        Button {
                            text: qsTr("Cancel")
                            font.pixelSize: 20
                            onClicked: session.cancel()
                        }
                    }
                }
            }
            //! [code]

            Item {
                ColumnLayout {
                    anchors.centerIn: parent
                    spacing: 20
                    Image {
                        id: picture
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: 256
                        Layout.preferredHeight: 256
                        source: session.status === Session.SignedIn
                                ? (AuthenticationState.profileImages.large ?? "") : ""
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: qsTr("Welcome, %1 %2").arg(AuthenticationState.firstName)
                                  .arg(AuthenticationState.lastName)
                        color: "white"
                        font.pixelSize: 40
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: AuthenticationState.emailId
                        color: "#c9d4de"
                        font.pixelSize: 24
                    }
                    Button {
                        Layout.alignment: Qt.AlignHCenter
                        text: qsTr("Sign out")
                        font.pixelSize: 20
                        onClicked: session.signOut()
                    }
                }
            }
        }
    }

    function saveScreenshot(name: string, then: var) {
        if (screenshotDirectory.length === 0)
            return
        // Two frames, so that the last change is on screen.
        Qt.callLater(() => Qt.callLater(() => screen.grabToImage(result => {
            result.saveToFile(screenshotDirectory + "/" + name + ".png")
            console.info("devicesignin: screenshot " + name + ".png")
            then()
        })))
    }
    Connections {
        target: session
        function onUserCodeChanged() {
            if (session.userCode.length > 0)
                window.saveScreenshot("code", () => {})
        }
    }
    Connections {
        target: picture
        function onStatusChanged() {
            if (picture.status === Image.Ready && AuthenticationState.firstName.length > 0) {
                console.info("devicesignin: signed in as " + AuthenticationState.firstName
                             + " " + AuthenticationState.lastName)
                window.saveScreenshot("signed-in", () => Qt.quit())
            }
        }
    }
}
