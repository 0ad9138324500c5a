// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "browsersignin.h"

#include <HVAuthentication/authenticationstate.h>

#include <QtGui/qdesktopservices.h>
#include <QtNetworkAuth/qoauth2authorizationcodeflow.h>
#include <QtNetworkAuth/qoauthhttpserverreplyhandler.h>

using namespace Qt::StringLiterals;

BrowserSignIn::BrowserSignIn(const QUrl &authorizationUrl, const QUrl &tokenUrl,
                             const QString &clientId, const QString &callbackPath, QObject *parent)
    : QObject(parent), m_authorizationUrl(authorizationUrl), m_tokenUrl(tokenUrl),
      m_clientId(clientId), m_callbackPath(callbackPath)
{
}

BrowserSignIn::~BrowserSignIn() = default;

//! [sign in through the system browser]
void BrowserSignIn::start()
{
    // Every sign-in gets a flow of its own: a fresh state and code verifier,
    // and a loopback port that is open only while it lasts.
    delete m_flow;
    auto *flow = new QOAuth2AuthorizationCodeFlow(this);
    m_flow = flow;
    m_active = true;
    flow->setAuthorizationUrl(m_authorizationUrl);
    flow->setAccessTokenUrl(m_tokenUrl);
    flow->setClientIdentifier(m_clientId);
    flow->setScope(u"profile"_s);
    flow->setPkceMethod(QOAuth2AuthorizationCodeFlow::PkceMethod::S256);

    // The browser comes back to http://127.0.0.1:PORT/PATH, a free port
    // (RFC 8252, section 7.3).
    auto *replyHandler = new QOAuthHttpServerReplyHandler(QHostAddress::LocalHost, 0, flow);
    if (!replyHandler->isListening()) {
        finish(u"failed"_s, tr("Sign-in failed: no loopback port to receive the answer on"));
        return;
    }
    replyHandler->setCallbackPath(m_callbackPath);
    replyHandler->setCallbackText(
            tr("The Sign-in example has the answer. You can close this tab."));
    flow->setReplyHandler(replyHandler);

    connect(flow, &QAbstractOAuth::authorizeWithBrowser, this, &QDesktopServices::openUrl);
    connect(flow, &QAbstractOAuth::granted, this, [this, flow] {
        Hv::AuthenticationState *state = Hv::AuthenticationState::get();
        state->setAccessTokenType(u"Bearer"_s);
        state->setAccessToken(flow->token());
        finish(u"accepted"_s, QString());
    });
    // The provider's answer (RFC 6749, section 4.1.2.1), and the token
    // endpoint's (section 5.2).
    connect(flow, &QAbstractOAuth2::error, this,
            [this](const QString &error, const QString &description) {
                if (error == "access_denied"_L1) {
                    finish(u"cancelled"_s, tr("Sign-in cancelled"));
                    return;
                }
                finish(u"failed"_s,
                       description.isEmpty()
                               ? tr("Sign-in failed: %1").arg(error)
                               : tr("Sign-in failed: %1 (%2)").arg(error, description));
            });
    connect(flow, &QAbstractOAuth::requestFailed, this, [this](QAbstractOAuth::Error error) {
        switch (error) {
        case QAbstractOAuth::Error::OAuthCallbackNotVerified:
            finish(u"refused"_s,
                   tr("Refused a sign-in answer that does not belong to this sign-in"));
            break;
        case QAbstractOAuth::Error::NetworkError:
        case QAbstractOAuth::Error::ServerError:
            finish(u"failed"_s, tr("Sign-in failed: the provider did not issue a token"));
            break;
        default: finish(u"failed"_s, tr("Sign-in failed")); break;
        }
    });
    flow->grant();
}
//! [sign in through the system browser]

void BrowserSignIn::finish(const QString &outcome, const QString &notice)
{
    // The first answer of a sign-in counts.
    if (!m_active)
        return;
    m_active = false;
    // No other answer is taken on the port. The browser's connection stays
    // until it has the page that tells the person to close the tab; the flow
    // goes with the next sign-in.
    if (auto *replyHandler = qobject_cast<QOAuthHttpServerReplyHandler *>(m_flow->replyHandler()))
        replyHandler->close();
    Q_EMIT answered(outcome, notice);
}
