// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_SESSION_H
#define HV_SESSION_H

#include <HVAuthenticationSession/hvauthenticationsession_export.h>

#include <QtCore/qdatetime.h>
#include <QtCore/qobject.h>
#include <QtCore/qstring.h>
#include <QtCore/qurl.h>
#include <QtCore/qvariantmap.h>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace Hv {

class SessionPrivate;

class HVAUTHENTICATIONSESSION_EXPORT Session : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QUrl issuer READ issuer WRITE setIssuer NOTIFY issuerChanged FINAL)
    Q_PROPERTY(QUrl authorizationUrl READ authorizationUrl WRITE setAuthorizationUrl NOTIFY
                       authorizationUrlChanged FINAL)
    Q_PROPERTY(QUrl tokenUrl READ tokenUrl WRITE setTokenUrl NOTIFY tokenUrlChanged FINAL)
    Q_PROPERTY(QUrl revocationUrl READ revocationUrl WRITE setRevocationUrl NOTIFY
                       revocationUrlChanged FINAL)
    Q_PROPERTY(QUrl deviceAuthorizationUrl READ deviceAuthorizationUrl WRITE
                       setDeviceAuthorizationUrl NOTIFY deviceAuthorizationUrlChanged FINAL)
    Q_PROPERTY(QString clientId READ clientId WRITE setClientId NOTIFY clientIdChanged FINAL)
    Q_PROPERTY(QString scope READ scope WRITE setScope NOTIFY scopeChanged FINAL)
    Q_PROPERTY(
            QUrl redirectUri READ redirectUri WRITE setRedirectUri NOTIFY redirectUriChanged FINAL)
    Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY promptChanged FINAL)
    Q_PROPERTY(QString callbackText READ callbackText WRITE setCallbackText NOTIFY
                       callbackTextChanged FINAL)
    Q_PROPERTY(bool remember READ remember WRITE setRemember NOTIFY rememberChanged FINAL)
    Q_PROPERTY(int refreshLeadTime READ refreshLeadTime WRITE setRefreshLeadTime NOTIFY
                       refreshLeadTimeChanged FINAL)
    Q_PROPERTY(bool useIdentityApi READ useIdentityApi WRITE setUseIdentityApi NOTIFY
                       useIdentityApiChanged FINAL)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged FINAL)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged FINAL)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged FINAL)
    Q_PROPERTY(QDateTime expiresAt READ expiresAt NOTIFY expiresAtChanged FINAL)
    Q_PROPERTY(QString userCode READ userCode NOTIFY userCodeChanged FINAL)
    Q_PROPERTY(QUrl verificationUri READ verificationUri NOTIFY userCodeChanged FINAL)
    Q_PROPERTY(
            QUrl verificationUriComplete READ verificationUriComplete NOTIFY userCodeChanged FINAL)
    Q_PROPERTY(QDateTime userCodeExpiresAt READ userCodeExpiresAt NOTIFY userCodeChanged FINAL)
    Q_PROPERTY(QString subject READ subject NOTIFY personChanged FINAL)
    Q_PROPERTY(QString name READ name NOTIFY personChanged FINAL)
    Q_PROPERTY(QString email READ email NOTIFY personChanged FINAL)
    Q_PROPERTY(bool emailVerified READ emailVerified NOTIFY personChanged FINAL)
    Q_PROPERTY(QUrl picture READ picture NOTIFY personChanged FINAL)
    Q_PROPERTY(QVariantMap claims READ claims NOTIFY personChanged FINAL)

public:
    enum Status { SignedOut, SigningIn, SignedIn, Failed, Restoring };
    Q_ENUM(Status)

    explicit Session(QObject *parent = nullptr);
    ~Session() override;

    QUrl issuer() const;
    void setIssuer(const QUrl &issuer);
    QUrl authorizationUrl() const;
    void setAuthorizationUrl(const QUrl &url);
    QUrl tokenUrl() const;
    void setTokenUrl(const QUrl &url);
    QUrl revocationUrl() const;
    void setRevocationUrl(const QUrl &url);
    QUrl deviceAuthorizationUrl() const;
    void setDeviceAuthorizationUrl(const QUrl &url);
    QString clientId() const;
    void setClientId(const QString &clientId);
    QString scope() const;
    void setScope(const QString &scope);
    QUrl redirectUri() const;
    void setRedirectUri(const QUrl &redirectUri);
    QString prompt() const;
    void setPrompt(const QString &prompt);
    QString callbackText() const;
    void setCallbackText(const QString &text);
    bool remember() const;
    void setRemember(bool remember);
    int refreshLeadTime() const;
    void setRefreshLeadTime(int seconds);
    bool useIdentityApi() const;
    void setUseIdentityApi(bool use);

    Status status() const;
    QString errorString() const;
    QString notice() const;
    QDateTime expiresAt() const;
    QString userCode() const;
    QUrl verificationUri() const;
    QUrl verificationUriComplete() const;
    QDateTime userCodeExpiresAt() const;
    QString subject() const;
    QString name() const;
    QString email() const;
    bool emailVerified() const;
    QUrl picture() const;
    QVariantMap claims() const;

    Q_INVOKABLE void signIn();
    Q_INVOKABLE void signInOnAnotherDevice();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void restore();

    void classBegin() override;
    void componentComplete() override;

    Q_DECLARE_PRIVATE(Session)

Q_SIGNALS:
    void issuerChanged(const QUrl &issuer);
    void authorizationUrlChanged(const QUrl &authorizationUrl);
    void tokenUrlChanged(const QUrl &tokenUrl);
    void revocationUrlChanged(const QUrl &revocationUrl);
    void deviceAuthorizationUrlChanged(const QUrl &deviceAuthorizationUrl);
    void clientIdChanged(const QString &clientId);
    void scopeChanged(const QString &scope);
    void redirectUriChanged(const QUrl &redirectUri);
    void promptChanged(const QString &prompt);
    void callbackTextChanged(const QString &callbackText);
    void rememberChanged(bool remember);
    void refreshLeadTimeChanged(int refreshLeadTime);
    void useIdentityApiChanged(bool useIdentityApi);
    void statusChanged(Hv::Session::Status status);
    void errorStringChanged(const QString &errorString);
    void noticeChanged(const QString &notice);
    void expiresAtChanged(const QDateTime &expiresAt);
    void userCodeChanged();
    void personChanged();

private:
    std::unique_ptr<SessionPrivate> d_ptr;
};

} // namespace Hv

#endif // HV_SESSION_H
