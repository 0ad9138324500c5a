// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtWebEngine
import Halvane.Authentication 1.0

ApplicationWindow {
    id: window

    required property SignInSession session
    required property BrowserSignIn browserSignIn
    // The identity provider's authorization endpoint, and how this
    // application is registered there.
    required property url authorizationUrl
    required property string clientId
    required property string redirectUri
    // Tests may fix the state; otherwise every sign-in gets a fresh one.
    property string fixedState

    // The state of the sign-in under way; an answer must carry it back.
    property string expectedState
    property string notice

    // The headless run follows the sign-in with these.
    signal pageLoaded(url pageUrl, string report)
    signal signInAnswered(string outcome)

    readonly property bool signedIn: AuthenticationState.accessTokenType === AuthenticationState.BearerTokenType
                                     && AuthenticationState.userId !== ""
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

    //! [open the sign-in page]
    // Opens the provider's sign-in page (RFC 6749, section 4.2.1).
    function signIn() {
        expectedState = fixedState.length > 0 ? fixedState : session.newState()
        notice = ""
        const query = "response_type=token"
                + "&client_id=" + encodeURIComponent(clientId)
                + "&redirect_uri=" + encodeURIComponent(redirectUri)
                + "&scope=profile"
                + "&state=" + encodeURIComponent(expectedState)
        browser.url = authorizationUrl.toString() + "?" + query
        pages.currentIndex = 1
    }
    //! [open the sign-in page]

    //! [sign out]
    // A URL without an access_token item signs out: the token and its type
    // become empty, and the profile and the analytics id are cleared.
    function signOut() {
        AuthenticationState.parseAccessToken(redirectUri)
        notice = qsTr("Signed out")
    }
    //! [sign out]

    // Signs in through the system browser with the authorization code grant.
    function signInWithBrowser() {
        notice = qsTr("Continue in your browser")
        browserSignIn.start()
    }

    Connections {
        target: window.browserSignIn

        function onAnswered(outcome: string, notice: string) {
            window.notice = notice
            window.signInAnswered(outcome)
        }
    }

    function isRedirect(target: url): bool {
        const text = target.toString()
        return text === redirectUri || text.startsWith(redirectUri + "#")
                || text.startsWith(redirectUri + "?")
    }

    //! [check the answer]
    // The provider's answer (RFC 6749, section 4.2.2), never loaded.
    function handleAnswer(answer: url) {
        pages.currentIndex = 0
        const items = session.fragmentItems(answer)
        const state = expectedState
        expectedState = ""
        if (state.length === 0 || items.state !== state) {
            notice = qsTr("Refused a sign-in answer that does not belong to this sign-in")
            signInAnswered("refused")
        } else if (items.error !== undefined) {
            notice = items.error === "access_denied" ? qsTr("Sign-in cancelled")
                                                     : qsTr("Sign-in failed: %1").arg(items.error)
            signInAnswered(items.error === "access_denied" ? "cancelled" : "failed")
        } else {
            AuthenticationState.parseAccessToken(answer)
            signInAnswered("accepted")
        }
    }
    //! [check the answer]

    // For the headless run: what a person does on the page.
    function submitOnPage(userName: string, password: string) {
        browser.runJavaScript("document.getElementById('username').value = "
                              + JSON.stringify(userName) + ";"
                              + "document.getElementById('password').value = "
                              + JSON.stringify(password) + ";"
                              + "document.getElementById('signin').click();")
    }
    function cancelOnPage() {
        browser.runJavaScript("document.getElementById('cancel').click();")
    }

    width: 640
    height: 480
    visible: true
    title: qsTr("Sign-in example")

    StackLayout {
        id: pages

        anchors.fill: parent

        ColumnLayout {
            spacing: 8

            RowLayout {
                spacing: 12
                Layout.topMargin: 16
                Layout.leftMargin: 16

                // The person's picture, from the identity service's host.
                //! [picture]
                Image {
                    objectName: "picture"
                    source: AuthenticationState.profileImages.large ?? ""
                    visible: window.signedIn && status === Image.Ready
                    sourceSize: Qt.size(48, 48)
                    Layout.preferredWidth: 48
                    Layout.preferredHeight: 48
                }
                //! [picture]
                Label {
                    objectName: "status"
                    text: window.signedIn ? qsTr("Signed in") : qsTr("Signed out")
                    font.pixelSize: 22
                    font.bold: true
                }
            }

            GridLayout {
                columns: 2
                columnSpacing: 12
                rowSpacing: 4
                Layout.leftMargin: 16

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
                objectName: "notice"
                text: window.notice
                visible: text.length > 0
                font.bold: true
                Layout.leftMargin: 16
            }

            Label {
                objectName: "warning"
                text: window.session.lastWarning
                color: "firebrick"
                visible: text.length > 0
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
            }

            Item { Layout.fillHeight: true }

            RowLayout {
                Layout.margins: 16

                Button {
                    text: window.signedIn ? qsTr("Switch account") : qsTr("Sign in")
                    onClicked: window.signIn()
                }
                Button {
                    text: qsTr("Sign in with the browser")
                    onClicked: window.signInWithBrowser()
                }
                Button {
                    text: qsTr("Sign out")
                    enabled: AuthenticationState.accessToken !== ""
                    onClicked: window.signOut()
                }
            }
        }

        ColumnLayout {
            spacing: 0

            WebEngineView {
                id: browser

                Layout.fillWidth: true
                Layout.fillHeight: true

                //! [take the redirect]
                // The redirect to this application carries the answer in its
                // fragment; it is taken here and never loaded.
                onNavigationRequested: function(request) {
                    if (window.isRedirect(request.url)) {
                        request.reject()
                        window.handleAnswer(request.url)
                    }
                }
                //! [take the redirect]
                // A page that came (an error status renders a page too), for the
                // headless run; a stopped load is an answer taken above.
                onLoadingChanged: function(loading) {
                    if (loading.status !== WebEngineView.LoadSucceededStatus
                            && loading.status !== WebEngineView.LoadFailedStatus)
                        return
                    runJavaScript("JSON.stringify({ title: document.title,"
                                  + " hasForm: document.getElementById('username') !== null,"
                                  + " text: document.body ? document.body.innerText : '' })",
                                  function(report) { window.pageLoaded(loading.url, report) })
                }
            }

            Button {
                text: qsTr("Back")
                Layout.margins: 8
                onClicked: {
                    window.expectedState = ""
                    pages.currentIndex = 0
                }
            }
        }
    }
}
