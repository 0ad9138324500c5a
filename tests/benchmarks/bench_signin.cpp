// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// What signing in costs: latency against the local HTTPS identity service
// beside a bare QNetworkAccessManager client and QtNetworkAuth, TLS
// connections, memory after many token changes, and (under callgrind)
// instructions per parseAccessToken. Prints figures; asserts nothing.
// tools/bench runs it and writes docs/performance.md.

#include <HVAuthentication/authenticationstate.h>

#include "authenticationstate_p.h"
#include "identityprovider.h"

#include <QtCore/qcommandlineparser.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qfile.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qprocess.h>
#include <QtCore/qsysinfo.h>
#include <QtCore/qtemporarydir.h>
#include <QtCore/qtimer.h>
#include <QtGui/qguiapplication.h>
#include <QtGui/qimage.h>
#include <QtGui/qpainter.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qsslconfiguration.h>
#if HV_HAVE_NETWORKAUTH
#include <QtNetworkAuth/qoauth2authorizationcodeflow.h>
#endif

#include <valgrind/callgrind.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;
using Hv::Local::IdentityProvider;
using Hv::Local::ScriptedResponse;

namespace {

const QByteArray profilePath = "/userprofile/v1/users/@me"_ba;
const QByteArray analyticsPath = "/identity/v1/users/@me/analytics"_ba;
const QByteArray profileBody
        = R"({"userId":"u-42","userName":"ada","emailId":"ada@example.org","firstName":"Ada",)"
          R"("lastName":"Lovelace","emailVerified":true,"countryCode":"GB","language":"en-GB",)"
          R"("profileImages":{"small":"https://img.example/s.png"},"eidmGuid":"5f0c9a4e"})";

QUrl endpoint(const QByteArray &path)
{
    return QUrl(QString::fromLatin1("https://" + IdentityProvider::apiHostName() + path));
}

// Runs the event loop until done() is called or the time is up.
bool runUntil(const std::function<void(const std::function<void()> &done)> &start)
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

struct Client
{
    QString name;
    // Signs in with the token; calls done once both answers are applied.
    std::function<void(const QString &token, const std::function<void()> &done)> signIn;
    QList<double> millis;
};

// The library: from parseAccessToken to the profile and the id applied.
Client libraryClient()
{
    return { u"HVAuthentication"_s,
             [](const QString &token, const std::function<void()> &done) {
                 AuthenticationState *state = AuthenticationState::get();
                 // Owns this run's connections; goes once both answers are in.
                 auto *context = new QObject(state);
                 auto remaining = std::make_shared<int>(2);
                 auto one = [remaining, done, context] {
                     if (--*remaining == 0) {
                         context->deleteLater();
                         done();
                     }
                 };
                 QObject::connect(state, &AuthenticationState::userInfoChanged, context, one);
                 QObject::connect(state, &AuthenticationState::analyticsIdChanged, context, one);
                 state->parseAccessToken(
                         QUrl("https://app.example/cb#token_type=Bearer&access_token="_L1 + token));
             },
             {} };
}

// Reads and parses the answer like the library does, and calls done() after
// the last of the requests that share remaining.
void handleAnswer(QNetworkReply *reply, const std::shared_ptr<int> &remaining,
                  const std::function<void()> &done)
{
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, remaining, done] {
        QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        if (--*remaining == 0)
            done();
    });
}

// The same two authorized GETs, written directly against QNetworkAccessManager.
Client bareClient(QNetworkAccessManager *manager)
{
    return { u"bare QNetworkAccessManager"_s,
             [manager](const QString &token, const std::function<void()> &done) {
                 auto remaining = std::make_shared<int>(2);
                 for (const QByteArray &path : { profilePath, analyticsPath }) {
                     QNetworkRequest request(endpoint(path));
                     request.setRawHeader("Authorization", "Bearer " + token.toLatin1());
                     handleAnswer(manager->get(request), remaining, done);
                 }
             },
             {} };
}

#if HV_HAVE_NETWORKAUTH
Client networkAuthClient(QOAuth2AuthorizationCodeFlow *flow)
{
    return { u"QtNetworkAuth"_s,
             [flow](const QString &token, const std::function<void()> &done) {
                 flow->setToken(token);
                 auto remaining = std::make_shared<int>(2);
                 for (const QByteArray &path : { profilePath, analyticsPath }) {
                     QT_WARNING_PUSH
                     QT_WARNING_DISABLE_DEPRECATED
                     handleAnswer(flow->get(endpoint(path)), remaining, done);
                     QT_WARNING_POP
                 }
             },
             {} };
}
#endif

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

double percentile(QList<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(qsizetype(fraction * double(values.size() - 1)));
}

qint64 residentKiB()
{
    QFile statm(u"/proc/self/statm"_s);
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLongLong() * 4;
}

void drawPlot(const QList<Client> &clients, const QString &file)
{
    QImage image(720, 360, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    double maximum = 0;
    for (const Client &client : clients)
        maximum = std::max(maximum, percentile(client.millis, 0.99));
    maximum *= 1.1;
    const QRectF area(70, 20, 630, 280);
    painter.setPen(Qt::black);
    painter.drawLine(area.bottomLeft(), area.topLeft());
    painter.drawLine(area.bottomLeft(), area.bottomRight());
    for (int tick = 0; tick <= 4; ++tick) {
        const double value = maximum * tick / 4;
        const double y = area.bottom() - area.height() * tick / 4;
        painter.drawText(QRectF(0, y - 10, 64, 20), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(value, 'f', 2));
    }
    painter.drawText(QRectF(0, 0, 200, 18), u"ms"_s);
    const double slot = area.width() / double(clients.size());
    const QColor colours[]
            = { QColor(0x1f, 0x77, 0xb4), QColor(0xff, 0x7f, 0x0e), QColor(0x2c, 0xa0, 0x2c) };
    for (qsizetype i = 0; i < clients.size(); ++i) {
        const Client &client = clients.at(i);
        const double centre = area.left() + slot * (double(i) + 0.5);
        QColor colour = colours[i % 3];
        colour.setAlpha(90);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        for (qsizetype n = 0; n < client.millis.size(); ++n) {
            const double value = std::min(client.millis.at(n), maximum);
            const double jitter = (double((n * 7919) % 101) / 100.0 - 0.5) * slot * 0.5;
            const double y = area.bottom() - area.height() * value / maximum;
            painter.drawEllipse(QPointF(centre + jitter, y), 2.5, 2.5);
        }
        const double medianY = area.bottom() - area.height() * median(client.millis) / maximum;
        painter.setPen(QPen(Qt::black, 2));
        painter.drawLine(QPointF(centre - slot * 0.3, medianY),
                         QPointF(centre + slot * 0.3, medianY));
        painter.drawText(QRectF(centre - slot / 2, area.bottom() + 6, slot, 20), Qt::AlignCenter,
                         client.name);
        painter.drawText(QRectF(centre - slot / 2, area.bottom() + 26, slot, 20), Qt::AlignCenter,
                         u"median %1 ms"_s.arg(median(client.millis), 0, 'f', 3));
    }
    painter.end();
    image.save(file, "PNG");
}

// Under callgrind: instructions of parseAccessToken alone.
int measureInstructions(const QString &mode, int iterations)
{
    // Requests go to a closed port, never to a name lookup.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, 9));
    QLoggingCategory::setFilterRules(u"hv.auth.warning=false"_s);
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"fixed"_s);
    QList<QUrl> urls;
    for (int i = 0; i < iterations; ++i) {
        const QString token = mode == "changed"_L1 ? u"token-"_s + QString::number(i) : u"fixed"_s;
        urls.append(QUrl("https://app.example/cb#token_type=Bearer&expires_in=3600&access_token="_L1
                         + token));
    }
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    for (const QUrl &url : std::as_const(urls))
        state->parseAccessToken(url);
    CALLGRIND_TOGGLE_COLLECT;
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QCommandLineParser parser;
    const QCommandLineOption instructionsOption(
            u"instructions"_s, u"Only run parseAccessToken (unchanged|changed)."_s, u"mode"_s);
    const QCommandLineOption iterationsOption(u"iterations"_s, u"Calls or runs."_s, u"n"_s,
                                              u"300"_s);
    const QCommandLineOption plotOption(u"plot"_s, u"Write the latency plot here."_s, u"file"_s);
    parser.addOptions({ instructionsOption, iterationsOption, plotOption });
    parser.process(app);
    const int iterations = parser.value(iterationsOption).toInt();
    if (parser.isSet(instructionsOption))
        return measureInstructions(parser.value(instructionsOption), iterations);

    QLoggingCategory::setFilterRules(u"hv.auth.warning=false"_s);
    IdentityProvider service;
    if (!service.start(IdentityProvider::Certificate::Valid, IdentityProvider::apiHostName(),
                       IdentityProvider::Protocol::Http2)) {
        std::fprintf(stderr, "bench: cannot start the identity service\n");
        return 1;
    }
    service.setResponse(profilePath, ScriptedResponse::json(profileBody));
    service.configureClient();

    // 1. Sign-in latency, the three clients taking turns.
    QNetworkAccessManager bareManager;
    QList<Client> clients = { libraryClient(), bareClient(&bareManager) };
#if HV_HAVE_NETWORKAUTH
    QNetworkAccessManager oauthManager;
    QOAuth2AuthorizationCodeFlow flow;
    flow.setNetworkAccessManager(&oauthManager);
    clients.append(networkAuthClient(&flow));
#endif
    constexpr int warmUp = 30;
    for (int run = -warmUp; run < iterations; ++run) {
        for (Client &client : clients) {
            const QString token = u"lat-%1-%2"_s.arg(run + warmUp).arg(client.name.size());
            service.setResponse(
                    analyticsPath, token.toLatin1(),
                    ScriptedResponse::json(R"({"analyticsId":")" + token.toLatin1() + R"("})"));
            QElapsedTimer timer;
            timer.start();
            if (!runUntil([&](const auto &done) { client.signIn(token, done); })) {
                std::fprintf(stderr, "bench: run %d of %s timed out\n", run,
                             qPrintable(client.name));
                std::fprintf(stderr, "bench: %s got no answer\n", qPrintable(client.name));
                return 1;
            }
            if (run >= 0)
                client.millis.append(double(timer.nsecsElapsed()) / 1e6);
        }
    }
    std::printf("figure 1: sign-in latency over HTTPS (HTTP/2), %d runs each\n", iterations);
    const double bareMedian = median(clients.at(1).millis);
    for (const Client &client : std::as_const(clients)) {
        std::printf("  %-28s median %.3f ms  p90 %.3f ms  ratio to bare %.3f\n",
                    qPrintable(client.name), median(client.millis), percentile(client.millis, 0.9),
                    median(client.millis) / bareMedian);
    }
#if !HV_HAVE_NETWORKAUTH
    std::printf("  QtNetworkAuth: not built\n");
#endif
    if (parser.isSet(plotOption))
        drawPlot(clients, parser.value(plotOption));

    // 2. TLS connections for 100 successive token changes, on a fresh service.
    for (const auto protocol :
         { IdentityProvider::Protocol::Http2, IdentityProvider::Protocol::Http1 }) {
        IdentityProvider fresh;
        fresh.start(IdentityProvider::Certificate::Valid, IdentityProvider::apiHostName(),
                    protocol);
        fresh.setResponse(profilePath, ScriptedResponse::json(profileBody));
        fresh.configureClient();
        Client library = libraryClient();
        for (int i = 0; i < 100; ++i) {
            const QString token = u"tls-%1"_s.arg(i);
            fresh.setResponse(
                    analyticsPath, token.toLatin1(),
                    ScriptedResponse::json(R"({"analyticsId":")" + token.toLatin1() + R"("})"));
            runUntil([&](const auto &done) { library.signIn(token, done); });
        }
        std::printf("figure 2: TLS connections for 100 token changes (%s): %d\n",
                    protocol == IdentityProvider::Protocol::Http2 ? "HTTP/2" : "HTTP/1.1",
                    fresh.tlsConnections());
    }
    service.configureClient();

    // 3. Resident memory after 10,000 token changes, every reply finished. The
    // service runs in a process of its own, so only the client is measured.
    QTemporaryDir scratch;
    QProcess loadService;
    loadService.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    loadService.start(QStringLiteral(HV_IDENTITY_SERVICE_BINARY),
                      { u"--analytics-id"_s, u"an-1"_s, u"--ca-certificate"_s,
                        scratch.filePath(u"ca.pem"_s) });
    if (!loadService.waitForReadyRead(10000)) {
        std::fprintf(stderr, "bench: hv-identity-service did not start\n");
        return 1;
    }
    const QByteArray started = loadService.readLine();
    {
        // "hv-identity-service: proxy 127.0.0.1:PORT, CA certificate FILE"
        const QByteArray address = started.mid(started.indexOf("proxy ") + 6);
        const quint16 port = address.left(address.indexOf(',')).split(':').value(1).toUShort();
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(QSslCertificate::fromPath(scratch.filePath(u"ca.pem"_s)));
        QSslConfiguration::setDefaultConfiguration(configuration);
        QNetworkProxy::setApplicationProxy(
                QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, port));
    }
    AuthenticationState *state = AuthenticationState::get();
    QNetworkAccessManager &manager = state->d_func()->networkAccessManager;
    int finished = 0;
    int expected = 0;
    QEventLoop loop;
    QObject::connect(&manager, &QNetworkAccessManager::finished, &loop, [&] {
        if (++finished == expected)
            loop.quit();
    });
    auto changeTokens = [&](int changes, const QString &prefix) {
        finished = 0;
        expected = 2 * changes;
        for (int i = 0; i < changes; ++i)
            state->setAccessToken(prefix + QString::number(i));
        if (finished < expected)
            loop.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        malloc_trim(0);
    };
    changeTokens(200, u"warm-"_s);
    const qint64 before = residentKiB();
    QElapsedTimer loadTimer;
    loadTimer.start();
    changeTokens(10000, u"mem-"_s);
    const qint64 after = residentKiB();
    changeTokens(10000, u"again-"_s);
    const qint64 afterAgain = residentKiB();

    // The same load through the bare client, for comparison.
    QNetworkAccessManager bareLoadManager;
    auto bareLoad = [&](int changes, const QString &prefix) {
        int bareFinished = 0;
        QEventLoop bareLoop;
        for (int i = 0; i < changes; ++i) {
            for (const QByteArray &path : { profilePath, analyticsPath }) {
                QNetworkRequest request(endpoint(path));
                request.setRawHeader("Authorization",
                                     "Bearer " + (prefix + QString::number(i)).toLatin1());
                QNetworkReply *reply = bareLoadManager.get(request);
                QObject::connect(reply, &QNetworkReply::finished, &bareLoop, [&, reply] {
                    QJsonDocument::fromJson(reply->readAll()).object();
                    reply->deleteLater();
                    if (++bareFinished == 2 * changes)
                        bareLoop.quit();
                });
            }
        }
        bareLoop.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        malloc_trim(0);
    };
    bareLoad(200, u"bare-warm-"_s);
    const qint64 bareBefore = residentKiB();
    bareLoad(10000, u"bare-"_s);
    const qint64 bareAfter = residentKiB();
    const qint64 bareGrowth = bareAfter - bareBefore;
    std::printf("figure 3: resident memory after 10,000 token changes: %+lld KiB "
                "(%lld KiB before, %lld KiB after; %+lld KiB after 10,000 more; "
                "%d replies left; %.1f s)\n",
                after - before, before, after, afterAgain - after,
                int(manager.findChildren<QNetworkReply *>().size()),
                double(loadTimer.elapsed()) / 1000);
    std::printf("figure 3b: the bare client, same load: %+lld KiB\n", bareGrowth);
    loadService.kill();
    loadService.waitForFinished();
    return 0;
}
