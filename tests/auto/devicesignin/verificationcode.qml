// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// A VerificationCode of a given size, for the test to grab and decode.
import QtQuick
import Halvane.Authentication.Session

Rectangle {
    id: root
    required property string text
    required property int size

    width: root.size + 40
    height: root.size + 40
    color: "#202830"

    VerificationCode {
        objectName: "code"
        anchors.centerIn: parent
        width: root.size
        height: root.size
        text: root.text
    }
}
