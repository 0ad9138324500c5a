// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HVBENCH_SIGNINCLIENTS_H
#define HVBENCH_SIGNINCLIENTS_H

#include <HVAuthentication/authenticationstate.h>

#include "identityprovider.h"

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qpointer.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qtimer.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qsslsocket.h>
#if HV_HAVE_NETWORKAUTH
#include <QtNetworkAuth/qoauth2authorizationcodeflow.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

// The clients that the benchmarks time side by side, each signing in with a
// token: the library, a bare QNetworkAccessManager making the same two GETs,
// QtNetworkAuth, and the floor of the path. And how their times are summed up.
namespace HvBench {

using namespace Qt::StringLiterals;

inline QUrl endpoint(const QByteArray &path)
{
    return QUrl(
            QString::fromLatin1("https://" + Hv::Local::IdentityProvider::apiHostName() + path));
}

// Runs the event loop until done() is called or the time is up.
inline bool runUntil(const std::function<void(const std::function<void()> &done)> &start)
{
    QEventLoop loop;
    bool finished = false;
    start([&] {
        finished = true;
        loop.quit();
    });
    if (!finished) {
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return finished;
}

// Signs in with the token; calls done(true) once both answers are applied,
// done(false) if either failed.
using SignIn = std::function<void(const QString &token, const std::function<void(bool)> &done)>;

struct Client
{
    QString name;
    SignIn signIn;
    QList<double> millis;
    // Runs before the clock starts: what a round needs that the client
    // itself does not do when a person signs in.
    std::function<void()> prepare = {};
};

// Ends the whole run: a figure from failed runs would say nothing.
[[noreturn]] inline void fail(const QString &message)
{
    std::fprintf(stderr, "bench: %s\n", qPrintable(message));
    std::exit(1);
}

// One sign-in, timed in milliseconds; ends the run if it fails or hangs.
inline double timedSignIn(const Client &client, const QString &token)
{
    if (client.prepare)
        client.prepare();
    QElapsedTimer timer;
    timer.start();
    bool succeeded = false;
    const bool finished = runUntil([&](const std::function<void()> &done) {
        client.signIn(token, [&succeeded, done](bool ok) {
            succeeded = ok;
            done();
        });
    });
    const double millis = double(timer.nsecsElapsed()) / 1e6;
    if (!finished)
        fail(client.name + u": a sign-in did not finish"_s);
    if (!succeeded)
        fail(client.name + u": a sign-in failed"_s);
    return millis;
}

// Whether what the state shows belongs to the token it was signed in with.
using ShowsToken = std::function<bool(const Hv::AuthenticationState *state, const QString &token)>;

// The library: from parseAccessToken to the profile and the id applied.
// The receiver stays connected across runs, so that the harness adds no
// connections of its own to what is measured.
inline Client libraryClient(ShowsToken showsToken)
{
    struct Run
    {
        QString token;
        std::function<void(bool)> done;
        int remaining = 0;
    };
    auto run = std::make_shared<Run>();
    auto connected = std::make_shared<QPointer<Hv::AuthenticationState>>();
    return {
        u"HVAuthentication"_s,
        [run, connected, showsToken](const QString &token, const std::function<void(bool)> &done) {
            Hv::AuthenticationState *state = Hv::AuthenticationState::get();
            if (*connected != state) {
                *connected = state;
                auto one = [state, run, showsToken] {
                    if (run->remaining == 0 || --run->remaining > 0)
                        return;
                    run->done(showsToken(state, run->token));
                };
                QObject::connect(state, &Hv::AuthenticationState::userInfoChanged, state, one);
                QObject::connect(state, &Hv::AuthenticationState::analyticsIdChanged, state, one);
            }
            *run = { token, done, 2 };
            state->parseAccessToken(
                    QUrl("https://app.example/cb#token_type=Bearer&access_token="_L1 + token));
        },
        {}
    };
}

struct Pending
{
    int remaining = 2;
    bool ok = true;
};

// Reads and parses the answer like the library does; done() follows the
// last of the requests that share pending, with whether all succeeded.
inline void handleAnswer(QNetworkReply *reply, const std::shared_ptr<Pending> &pending,
                         const std::function<void(bool)> &done)
{
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, pending, done] {
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        pending->ok = pending->ok && reply->error() == QNetworkReply::NoError && !answer.isEmpty();
        reply->deleteLater();
        if (--pending->remaining == 0)
            done(pending->ok);
    });
}

// The same two authorized GETs, written directly against QNetworkAccessManager.
inline Client bareClient(const std::function<QNetworkAccessManager *()> &manager)
{
    return { u"bare QNetworkAccessManager"_s,
             [manager](const QString &token, const std::function<void(bool)> &done) {
                 auto pending = std::make_shared<Pending>();
                 QNetworkAccessManager *target = manager();
                 for (const QByteArray &path :
                      { Hv::Local::profilePath, Hv::Local::analyticsPath }) {
                     QNetworkRequest request(endpoint(path));
                     request.setRawHeader("Authorization", "Bearer " + token.toLatin1());
                     handleAnswer(target->get(request), pending, done);
                 }
             },
             {} };
}

#if HV_HAVE_NETWORKAUTH
inline Client networkAuthClient(QOAuth2AuthorizationCodeFlow *flow)
{
    return { u"QtNetworkAuth"_s,
             [flow](const QString &token, const std::function<void(bool)> &done) {
                 flow->setToken(token);
                 auto pending = std::make_shared<Pending>();
                 for (const QByteArray &path :
                      { Hv::Local::profilePath, Hv::Local::analyticsPath }) {
                     QT_WARNING_PUSH
                     QT_WARNING_DISABLE_DEPRECATED
                     handleAnswer(flow->get(endpoint(path)), pending, done);
                     QT_WARNING_POP
                 }
             },
             {} };
}
#endif

// The floor of a cold sign-in: one TLS 1.3 handshake on the same path (the
// proxy's tunnel to the same server) and one request's round trip.
inline Client floorClient()
{
    return { u"TLS handshake + 1 round trip"_s,
             [](const QString &token, const std::function<void(bool)> &done) {
                 auto *socket = new QSslSocket;
                 socket->setProxy(QNetworkProxy::applicationProxy());
                 auto buffer = std::make_shared<QByteArray>();
                 auto finish = [socket, done](bool ok) {
                     socket->disconnect();
                     socket->deleteLater();
                     done(ok);
                 };
                 QObject::connect(socket, &QSslSocket::encrypted, socket, [socket, token] {
                     socket->write("GET " + Hv::Local::analyticsPath + " HTTP/1.1\r\nHost: "
                                   + Hv::Local::IdentityProvider::apiHostName()
                                   + "\r\nAuthorization: Bearer " + token.toLatin1() + "\r\n\r\n");
                 });
                 QObject::connect(socket, &QSslSocket::readyRead, socket, [socket, buffer, finish] {
                     buffer->append(socket->readAll());
                     const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
                     if (headEnd < 0)
                         return;
                     static const QRegularExpression lengthHeader(
                             u"content-length: *(\\d+)"_s,
                             QRegularExpression::CaseInsensitiveOption);
                     const QRegularExpressionMatch length
                             = lengthHeader.match(QString::fromLatin1(buffer->left(headEnd)));
                     if (length.hasMatch()
                         && buffer->size() >= headEnd + 4 + length.captured(1).toLongLong()) {
                         finish(buffer->startsWith("HTTP/1.1 200")
                                && socket->sessionProtocol() == QSsl::TlsV1_3);
                     }
                 });
                 QObject::connect(socket, &QSslSocket::errorOccurred, socket,
                                  [finish] { finish(false); });
                 socket->connectToHostEncrypted(
                         QString::fromLatin1(Hv::Local::IdentityProvider::apiHostName()), 443);
             },
             {} };
}

inline double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

inline double percentile(QList<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(qsizetype(fraction * double(values.size() - 1)));
}

// Rounds in which each client signs in once, in an order that rotates from
// round to round; the first warmUp rounds are not kept.
inline void interleavedRounds(QList<Client> &clients, int rounds, int warmUp,
                              const std::function<QString(int round, const Client &)> &tokenFor)
{
    for (int round = -warmUp; round < rounds; ++round) {
        const qsizetype first = (round + warmUp) % clients.size();
        for (qsizetype turn = 0; turn < clients.size(); ++turn) {
            Client &client = clients[(first + turn) % clients.size()];
            const double millis = timedSignIn(client, tokenFor(round, client));
            if (round >= 0)
                client.millis.append(millis);
        }
    }
}

} // namespace HvBench

#endif // HVBENCH_SIGNINCLIENTS_H
