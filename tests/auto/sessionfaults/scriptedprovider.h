// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// An identity provider whose every answer the test writes: the metadata
// documents, and the token and revocation endpoints' answers, in order. It
// records what it was sent. One that never answers, a redirect, a huge
// answer or a wrong one are each one line of a test's table, and so is
// metadata that comes late.

#ifndef HVTEST_SCRIPTEDPROVIDER_H
#define HVTEST_SCRIPTEDPROVIDER_H

#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qtimer.h>
#include <QtCore/qurlquery.h>
#include <QtHttpServer/qabstracthttpserver.h>
#include <QtHttpServer/qhttpserverrequest.h>
#include <QtHttpServer/qhttpserverresponder.h>
#include <QtNetwork/qtcpserver.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace HvTest {

using namespace Qt::StringLiterals;

struct ScriptedAnswer
{
    int status = 200;
    QByteArray body;
    QByteArray location; // for a redirect
    bool silent = false; // no answer at all, ever
    bool chunked = false; // without Content-Length, in chunks of 64 KiB
    bool dripping = false; // in chunks of one byte, every 100 ms
    bool held = false; // once releaseHeldAnswers() is called

    static ScriptedAnswer json(const QByteArray &body, int status = 200)
    {
        return { status, body, {} };
    }
    static ScriptedAnswer tokens(const QByteArray &accessToken,
                                 const QByteArray &refreshToken = QByteArray(),
                                 int expiresIn = 3600, const QString &idToken = QString())
    {
        QJsonObject object{ { u"access_token"_s, QString::fromLatin1(accessToken) },
                            { u"token_type"_s, u"Bearer"_s },
                            { u"expires_in"_s, expiresIn } };
        if (!refreshToken.isEmpty())
            object.insert(u"refresh_token"_s, QString::fromLatin1(refreshToken));
        if (!idToken.isEmpty())
            object.insert(u"id_token"_s, idToken);
        return json(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
};

class ScriptedProvider : public QAbstractHttpServer
{
public:
    ScriptedProvider()
    {
        auto *tcp = new QTcpServer(this);
        if (tcp->listen(QHostAddress::LocalHost) && bind(tcp))
            m_port = tcp->serverPort();
        QObject::connect(tcp, &QTcpServer::pendingConnectionAvailable, this,
                         [this] { ++connections; });
        metadata = QJsonObject{ { u"issuer"_s, issuer().toString() },
                                { u"authorization_endpoint"_s, url("/authorize").toString() },
                                { u"token_endpoint"_s, url("/token").toString() },
                                { u"revocation_endpoint"_s, url("/revoke").toString() } };
    }

    quint16 port() const { return m_port; }
    QUrl issuer() const { return QUrl(u"http://127.0.0.1:%1"_s.arg(m_port)); }
    QUrl url(const char *path) const
    {
        QUrl url = issuer();
        url.setPath(QLatin1StringView(path));
        return url;
    }

    // The metadata document, and the paths it is served at.
    QJsonObject metadata;
    QStringList documentPaths{ u"/.well-known/oauth-authorization-server"_s };
    // The token endpoint's answers in turn; the last one stays.
    std::deque<ScriptedAnswer> tokenAnswers{ ScriptedAnswer::tokens("access-1", "refresh-1") };
    // An OpenID provider's key set at /jwks and UserInfo's answers at
    // /userinfo, in turn; the last one stays. Named in the metadata by
    // beOpenIdProvider().
    QJsonObject keySet{ { u"keys"_s, QJsonArray() } };
    std::deque<ScriptedAnswer> userInfoAnswers{ ScriptedAnswer::json("{}", 404) };
    void beOpenIdProvider(const QStringList &algorithms)
    {
        metadata.insert(u"jwks_uri"_s, url("/jwks").toString());
        metadata.insert(u"userinfo_endpoint"_s, url("/userinfo").toString());
        metadata.insert(u"id_token_signing_alg_values_supported"_s,
                        QJsonArray::fromStringList(algorithms));
    }
    // The device authorization endpoint's answer (RFC 8628, section 3.2),
    // named in the metadata by beDeviceProvider(); its polls are token
    // requests.
    ScriptedAnswer deviceAnswer = ScriptedAnswer::json("{}", 404);
    void beDeviceProvider(const QJsonObject &code)
    {
        metadata.insert(u"device_authorization_endpoint"_s,
                        url("/device_authorization").toString());
        deviceAnswer = ScriptedAnswer::json(QJsonDocument(code).toJson(QJsonDocument::Compact));
    }
    // The access tokens that UserInfo requests carried.
    QStringList userInfoTokens;
    // The metadata waits for releaseMetadata(); revocations are never answered.
    bool holdMetadata = false;
    bool silentRevocation = false;

    void releaseMetadata()
    {
        for (QHttpServerResponder &responder : m_heldMetadata)
            responder.write(QJsonDocument(metadata), QHttpServerResponder::StatusCode::Ok);
        m_heldMetadata.clear();
    }
    // Sends the token answers that were held.
    void releaseHeldAnswers()
    {
        for (auto &[responder, answer] : m_heldAnswers) {
            QHttpHeaders headers;
            headers.append(QHttpHeaders::WellKnownHeader::ContentType, "application/json");
            responder.write(answer.body, headers, QHttpServerResponder::StatusCode(answer.status));
        }
        m_heldAnswers.clear();
    }

    // What was sent: each request's path, and the forms of token requests
    // and revocations.
    QStringList paths;
    int connections = 0;
    std::vector<QUrlQuery> tokenRequests;
    std::vector<QUrlQuery> revocations;

protected:
    bool handleRequest(const QHttpServerRequest &request, QHttpServerResponder &responder) override
    {
        const QString path = request.url().path();
        paths.append(path);
        if (documentPaths.contains(path)) {
            if (holdMetadata) {
                m_heldMetadata.emplace_back(std::move(responder));
                return true;
            }
            responder.write(QJsonDocument(metadata), QHttpServerResponder::StatusCode::Ok);
            return true;
        }
        if (path == "/token"_L1) {
            tokenRequests.emplace_back(QString::fromUtf8(request.body()));
            ScriptedAnswer answer = tokenAnswers.front();
            if (tokenAnswers.size() > 1)
                tokenAnswers.pop_front();
            if (answer.silent) {
                m_held.emplace_back(std::move(responder));
                return true;
            }
            if (answer.held) {
                m_heldAnswers.emplace_back(std::move(responder), answer);
                return true;
            }
            QHttpHeaders headers;
            headers.append(QHttpHeaders::WellKnownHeader::ContentType, "application/json");
            if (answer.dripping) {
                responder.writeBeginChunked(headers,
                                            QHttpServerResponder::StatusCode(answer.status));
                drip(std::move(responder), answer.body);
                return true;
            }
            if (answer.chunked) {
                responder.writeBeginChunked(headers,
                                            QHttpServerResponder::StatusCode(answer.status));
                constexpr qsizetype chunk = 64 * 1024;
                qsizetype at = 0;
                for (; at + chunk < answer.body.size(); at += chunk)
                    responder.writeChunk(answer.body.mid(at, chunk));
                responder.writeEndChunked(answer.body.mid(at));
                return true;
            }
            if (!answer.location.isEmpty())
                headers.append(QHttpHeaders::WellKnownHeader::Location, answer.location);
            responder.write(answer.body, headers, QHttpServerResponder::StatusCode(answer.status));
            return true;
        }
        if (path == "/jwks"_L1) {
            QHttpHeaders headers;
            headers.append(QHttpHeaders::WellKnownHeader::CacheControl, "max-age=300");
            headers.append(QHttpHeaders::WellKnownHeader::ContentType, "application/json");
            responder.write(QJsonDocument(keySet).toJson(QJsonDocument::Compact), headers);
            return true;
        }
        if (path == "/device_authorization"_L1) {
            QHttpHeaders headers;
            headers.append(QHttpHeaders::WellKnownHeader::ContentType, "application/json");
            responder.write(deviceAnswer.body, headers,
                            QHttpServerResponder::StatusCode(deviceAnswer.status));
            return true;
        }
        if (path == "/userinfo"_L1) {
            userInfoTokens.append(QString::fromLatin1(request.value("Authorization")));
            const ScriptedAnswer answer = userInfoAnswers.front();
            if (userInfoAnswers.size() > 1)
                userInfoAnswers.pop_front();
            QHttpHeaders headers;
            headers.append(QHttpHeaders::WellKnownHeader::ContentType, "application/json");
            responder.write(answer.body, headers, QHttpServerResponder::StatusCode(answer.status));
            return true;
        }
        if (path == "/revoke"_L1) {
            revocations.emplace_back(QString::fromUtf8(request.body()));
            if (silentRevocation) {
                m_held.emplace_back(std::move(responder));
                return true;
            }
            responder.write(QHttpServerResponder::StatusCode::Ok);
            return true;
        }
        return false;
    }

    void missingHandler(const QHttpServerRequest &, QHttpServerResponder &responder) override
    {
        responder.write(QHttpServerResponder::StatusCode::NotFound);
    }

private:
    // One byte of body every 100 ms. The responder is kept with the held
    // ones, which go before the server's connections do.
    void drip(QHttpServerResponder &&responder, const QByteArray &body)
    {
        m_dripping.push_back(std::make_shared<QHttpServerResponder>(std::move(responder)));
        auto *timer = new QTimer(this);
        QObject::connect(timer, &QTimer::timeout, timer,
                         [timer, kept = std::weak_ptr(m_dripping.back()), body,
                          at = qsizetype(0)]() mutable {
                             const std::shared_ptr<QHttpServerResponder> responder = kept.lock();
                             if (!responder || at + 1 >= body.size()) {
                                 if (responder)
                                     responder->writeEndChunked(body.mid(at));
                                 timer->deleteLater();
                                 return;
                             }
                             responder->writeChunk(body.mid(at++, 1));
                         });
        timer->start(100);
    }

    quint16 m_port = 0;
    std::vector<QHttpServerResponder> m_held;
    std::vector<std::shared_ptr<QHttpServerResponder>> m_dripping;
    std::vector<QHttpServerResponder> m_heldMetadata;
    std::vector<std::pair<QHttpServerResponder, ScriptedAnswer>> m_heldAnswers;
};

} // namespace HvTest

#endif // HVTEST_SCRIPTEDPROVIDER_H
