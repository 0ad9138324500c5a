// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "authenticationstate.h"
#include "authenticationstate_p.h"

#include <QtCore/qdebug.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qnetworkrequest.h>

using namespace Qt::StringLiterals;

Q_LOGGING_CATEGORY(HV_AUTHENTICATION, "hv.auth", QtWarningMsg)

namespace Hv {

namespace {

// Set by the build (HV_IDENTITY_API_HOST).
constexpr auto identityApiHost = QLatin1StringView(HV_IDENTITY_API_HOST);

constexpr auto userProfilePath = "/userprofile/v1/users/@me"_L1;
constexpr auto analyticsIdPath = "/identity/v1/users/@me/analytics"_L1;

constexpr char userProfileFailure[] = "Failed to retrieve user profile information, reply error: ";
constexpr char analyticsIdFailure[] = "Failed to retrieve analytics Id, reply error: ";

bool setsCredentials(const QByteArray &headerName)
{
    return headerName.compare("Set-Cookie", Qt::CaseInsensitive) == 0
            || headerName.compare("Set-Cookie2", Qt::CaseInsensitive) == 0;
}

void logReplyFailure(QNetworkReply *reply, const char *failurePrefix)
{
    QString headerDump;
    for (const auto &[name, value] : reply->rawHeaderPairs()) {
        // Session cookies are credentials too; they never go to the log.
        const QByteArray shownValue
                = setsCredentials(name) ? QByteArrayLiteral("<redacted>") : value;
        headerDump += QString::fromUtf8("\n\tReply header: " + name + ' ' + shownValue);
    }
    qCWarning(HV_AUTHENTICATION).nospace().noquote()
            << failurePrefix << reply->error() << headerDump;
}

QJsonObject topLevelObject(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

} // namespace

void AuthenticationStatePrivate::sendAuthorizedGet(
        const QString &path, const char *failurePrefix,
        std::function<void(const QByteArray &)> onSuccess, std::function<void()> onFailure)
{
    Q_Q(AuthenticationState);
    QNetworkRequest request(QUrl("https://"_L1 + identityApiHost + path));
    request.setRawHeader("Authorization", "Bearer " + accessToken.toLatin1());
    // The default policy follows a redirect to any host and would hand it the
    // Authorization header; only the identity API itself may redirect.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);

    QNetworkReply *reply = networkAccessManager.get(request);
    QObject::connect(reply, &QNetworkReply::finished, q,
                     [this, reply, failurePrefix, sentWithToken = accessToken,
                      onSuccess = std::move(onSuccess), onFailure = std::move(onFailure)] {
                         // A reply for a token that has been replaced since (another
                         // account, or signed out) must not bring its user's data back.
                         const bool current = sentWithToken == accessToken;
                         if (reply->error() == QNetworkReply::NoError) {
                             if (current)
                                 onSuccess(reply->readAll());
                         } else {
                             logReplyFailure(reply, failurePrefix);
                             if (current)
                                 onFailure();
                         }
                         reply->deleteLater();
                     });
}

void AuthenticationStatePrivate::fetchUserProfile()
{
    if (!hasBearerToken()) {
        clearUserInfo();
        return;
    }
    sendAuthorizedGet(
            userProfilePath, userProfileFailure,
            [this](const QByteArray &body) { applyUserProfile(body); },
            [this] { clearUserInfo(); });
}

void AuthenticationStatePrivate::applyUserProfile(const QByteArray &body)
{
    Q_Q(AuthenticationState);
    const QJsonObject profile = topLevelObject(body);
    userId = profile.value("userId"_L1).toString();
    userName = profile.value("userName"_L1).toString();
    emailId = profile.value("emailId"_L1).toString();
    firstName = profile.value("firstName"_L1).toString();
    lastName = profile.value("lastName"_L1).toString();
    emailVerified = profile.value("emailVerified"_L1).toBool();
    countryCode = profile.value("countryCode"_L1).toString();
    language = profile.value("language"_L1).toString();
    profileImages = profile.value("profileImages"_L1).toObject().toVariantMap();
    eidmGuid = profile.value("eidmGuid"_L1).toString();
    Q_EMIT q->userInfoChanged();
}

void AuthenticationStatePrivate::fetchAnalyticsId()
{
    if (!hasBearerToken()) {
        setAnalyticsId(QString());
        return;
    }
    sendAuthorizedGet(
            analyticsIdPath, analyticsIdFailure,
            [this](const QByteArray &body) { applyAnalyticsId(body); },
            [this] { setAnalyticsId(QString()); });
}

void AuthenticationStatePrivate::applyAnalyticsId(const QByteArray &body)
{
    setAnalyticsId(topLevelObject(body).value("analyticsId"_L1).toString());
}

void AuthenticationStatePrivate::setAnalyticsId(const QString &value)
{
    Q_Q(AuthenticationState);
    if (value == analyticsId)
        return;
    analyticsId = value;
    Q_EMIT q->analyticsIdChanged(analyticsId);
}

} // namespace Hv
