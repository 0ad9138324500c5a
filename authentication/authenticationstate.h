// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_AUTHENTICATIONSTATE_H
#define HV_AUTHENTICATIONSTATE_H

#include <HVAuthentication/hvauthentication_export.h>

#include <QtCore/qloggingcategory.h>
#include <QtCore/qobject.h>
#include <QtCore/qstring.h>
#include <QtCore/qurl.h>
#include <QtCore/qvariantmap.h>
#include <QtQml/qqmlregistration.h>

#include <memory>

QT_BEGIN_NAMESPACE
class QJSEngine;
class QQmlEngine;
QT_END_NAMESPACE

Q_DECLARE_EXPORTED_LOGGING_CATEGORY(HV_AUTHENTICATION, HVAUTHENTICATION_EXPORT)

namespace Hv {

namespace Authentication {
Q_NAMESPACE_EXPORT(HVAUTHENTICATION_EXPORT)

enum AccessTokenType : int {
    InvalidTokenType = 0,
    BearerTokenType = 1,
};
Q_ENUM_NS(AccessTokenType)
} // namespace Authentication

class AuthenticationStatePrivate;

class HVAUTHENTICATION_EXPORT AuthenticationState : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(AuthenticationState)
    QML_SINGLETON

    Q_PROPERTY(QString accessToken READ accessToken NOTIFY accessTokenChanged)
    Q_PROPERTY(Hv::Authentication::AccessTokenType accessTokenType READ accessTokenType NOTIFY
                       accessTokenTypeChanged)
    Q_PROPERTY(QString userId READ userId NOTIFY userInfoChanged)
    Q_PROPERTY(QString userName READ userName NOTIFY userInfoChanged)
    Q_PROPERTY(QString emailId READ emailId NOTIFY userInfoChanged)
    Q_PROPERTY(QString firstName READ firstName NOTIFY userInfoChanged)
    Q_PROPERTY(QString lastName READ lastName NOTIFY userInfoChanged)
    Q_PROPERTY(bool emailVerified READ emailVerified NOTIFY userInfoChanged)
    Q_PROPERTY(QString countryCode READ countryCode NOTIFY userInfoChanged)
    Q_PROPERTY(QString language READ language NOTIFY userInfoChanged)
    Q_PROPERTY(QVariantMap profileImages READ profileImages NOTIFY userInfoChanged)
    Q_PROPERTY(QString eidmGuid READ eidmGuid NOTIFY userInfoChanged)
    Q_PROPERTY(QString analyticsId READ analyticsId NOTIFY analyticsIdChanged)

public:
    ~AuthenticationState() override;

    // The one process-wide instance, built on first use and owned by C++:
    // no QML engine deletes it. It is destroyed with the application object;
    // a later call builds a new one.
    static AuthenticationState *create(QQmlEngine *, QJSEngine *);
    static AuthenticationState *get();

    QString accessToken() const;
    Authentication::AccessTokenType accessTokenType() const;
    QString userId() const;
    QString userName() const;
    QString emailId() const;
    QString firstName() const;
    QString lastName() const;
    bool emailVerified() const;
    QString countryCode() const;
    QString language() const;
    QVariantMap profileImages() const;
    QString eidmGuid() const;
    QString analyticsId() const;

    // "Bearer" (exactly) gives BearerTokenType, anything else InvalidTokenType.
    void setAccessTokenType(const QString &tokenType);
    // A new token refetches the profile and the analytics id.
    void setAccessToken(const QString &token);
    // Reads "token_type" and "access_token" from the fragment of a sign-in
    // redirect URL (an OAuth 2.0 implicit-grant response).
    Q_INVOKABLE void parseAccessToken(const QUrl &url);

    Q_DECLARE_PRIVATE(AuthenticationState)

Q_SIGNALS:
    void accessTokenChanged(const QString &token);
    void accessTokenTypeChanged(Authentication::AccessTokenType tokenType);
    void userInfoChanged();
    void analyticsIdChanged(const QString &analyticsId);

private:
    AuthenticationState();

    std::unique_ptr<AuthenticationStatePrivate> d_ptr;
    static AuthenticationState *s_singletonInstance;
};

} // namespace Hv

#endif // HV_AUTHENTICATIONSTATE_H
