// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef BROWSERSIGNIN_H
#define BROWSERSIGNIN_H

#include <QtCore/qobject.h>
#include <QtCore/qpointer.h>
#include <QtCore/qstring.h>
#include <QtCore/qurl.h>
#include <QtQml/qqmlregistration.h>

QT_BEGIN_NAMESPACE
class QOAuth2AuthorizationCodeFlow;
QT_END_NAMESPACE

// Signs in through the system browser with the authorization code grant and
// PKCE (RFC 8252, RFC 7636), as QtNetworkAuth does it: the browser shows the
// provider's page and comes back to a loopback port that this application
// listens on for the one sign-in, and the code is exchanged for the token.
class BrowserSignIn : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application")

public:
    BrowserSignIn(const QUrl &authorizationUrl, const QUrl &tokenUrl, const QString &clientId,
                  const QString &callbackPath, QObject *parent = nullptr);
    ~BrowserSignIn() override;

    // Opens the sign-in page in the system browser; a sign-in under way is
    // given up.
    Q_INVOKABLE void start();

Q_SIGNALS:
    // "accepted" once the library has the token, "cancelled", "refused" or
    // "failed", with what the window says about it.
    void answered(const QString &outcome, const QString &notice);

private:
    void finish(const QString &outcome, const QString &notice);

    QUrl m_authorizationUrl;
    QUrl m_tokenUrl;
    QString m_clientId;
    QString m_callbackPath;
    // The last sign-in; its reply handler is its child.
    QPointer<QOAuth2AuthorizationCodeFlow> m_flow;
    // Until its first answer.
    bool m_active = false;
};

#endif // BROWSERSIGNIN_H
