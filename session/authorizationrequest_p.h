// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_AUTHORIZATIONREQUEST_P_H
#define HV_AUTHORIZATIONREQUEST_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include <QtCore/qobject.h>
#include <QtCore/qstring.h>
#include <QtCore/qurl.h>

#include <memory>

namespace Hv {

class RedirectServer;

// One authorization request of the code grant (RFC 6749, section 4.1) with
// PKCE (RFC 7636): its state and code verifier, the address the person's
// browser is sent to, and the redirect that comes back, on a loopback port
// (RFC 8252, section 7.3) or through a private-use URI scheme (section 7.1).
//
// A redirect that does not carry this request's state is not its answer:
// the loopback port answers it 400, and the request goes on. The answer
// that does carry it is checked against the issuer (RFC 9207) before the
// code is handed on.
class AuthorizationRequest : public QObject
{
    Q_OBJECT

public:
    struct Answer
    {
        enum class Outcome { Code, Denied, Refused, FromAnotherIssuer };
        Outcome outcome = Outcome::Refused;
        QString code;
    };
    // The words of the page that the browser shows once the sign-in ends.
    enum class Page { Done, Cancelled, Failed };

    explicit AuthorizationRequest(QObject *parent = nullptr);
    ~AuthorizationRequest() override;

    // Starts taking redirects at redirectUri: on the loopback port it
    // names, or on a free one where it names none. Empty where it listens,
    // otherwise why not.
    QString listen(const QUrl &redirectUri);
    // The issuer whose answer is expected; with required, an answer must
    // name it in iss (RFC 9207, section 2.4).
    void expectIssuer(const QString &issuer, bool required);

    // The redirect URI as sent: with the port that listens.
    QUrl redirectUri() const { return m_redirectUri; }
    QString codeVerifier() const { return m_codeVerifier; }
    // The nonce that the ID token must carry (OpenID Connect Core 1.0,
    // section 3.1.2.1); sent where the scope holds openid.
    QString nonce() const { return m_nonce; }
    QUrl url(const QUrl &authorizationEndpoint, const QString &clientId, const QString &scope,
             const QString &prompt) const;

    // Answers the browser's redirect, where it waits, and stops listening.
    void finish(Page page, const QString &doneText = QString());

Q_SIGNALS:
    void answered(const Hv::AuthorizationRequest::Answer &answer);

private:
    friend class RedirectServer;
    // Whether the redirect's items are this request's answer; emits
    // answered where they are.
    bool take(const QList<std::pair<QString, QString>> &items);

    QString m_state;
    QString m_codeVerifier;
    QString m_nonce;
    QUrl m_redirectUri;
    QString m_issuer;
    bool m_issuerRequired = false;
    bool m_answered = false;
    std::unique_ptr<RedirectServer> m_server;
};

} // namespace Hv

#endif // HV_AUTHORIZATIONREQUEST_P_H
