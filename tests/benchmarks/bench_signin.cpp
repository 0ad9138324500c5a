// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// What signing in costs: warm and first sign-in latency against the local
// HTTPS identity service beside a bare QNetworkAccessManager client and
// QtNetworkAuth, TLS connections, memory after many token changes, and
// (under callgrind) instructions per parseAccessToken. Prints figures and
// asserts nothing, but a run in which anything failed exits non-zero and
// prints no figure from it. tools/bench runs it and writes docs/performance.md.

#include <HVAuthentication/authenticationstate.h>

#include "authenticationstate_p.h"
#include "identityprovider.h"
#include "signinclients.h"

#include <QtCore/qcommandlineparser.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qfile.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qpointer.h>
#include <QtCore/qprocess.h>
#include <QtCore/qrandom.h>
#include <QtCore/qregularexpression.h>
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
#include <QtNetwork/qsslsocket.h>
#if HV_HAVE_NETWORKAUTH
#include <QtNetworkAuth/qoauth2authorizationcodeflow.h>
#endif

#include <valgrind/callgrind.h>

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;
using Hv::Local::analyticsPath;
using Hv::Local::IdentityProvider;
using Hv::Local::profilePath;
using Hv::Local::ScriptedResponse;

using namespace HvBench;

namespace {

// Main takes one of two paths. With --instructions it replays sign-ins or bare parseAccessToken
// calls between callgrind markers and returns; otherwise it prints the latency, connection and
// memory figures in turn, the first two groups being left out with --memory-only. Timings come
// from interleavedRounds, which fills each client's millis, and pairedRatio compares those lists
// index by index. AuthenticationState::get() and the application-wide proxy are shared by the
// stages, so each stage redirects or renews them before it measures. Every token must have its
// analytics answer registered with an in-process service before it is used.
const QByteArray profileBody
        = R"({"userId":"u-42","userName":"ada","emailId":"ada@example.org","firstName":"Ada",)"
          R"("lastName":"Lovelace","emailVerified":true,"countryCode":"GB","language":"en-GB",)"
          R"("profileImages":{"small":"https://img.example/s.png"},"eidmGuid":"5f0c9a4e"})";

// Every token's analytics id is the token itself.
bool showsThisToken(const AuthenticationState *state, const QString &token)
{
    // Needs both answers: the user id comes from profileBody, which is the same for all tokens,
    // and only the analytics id tells one sign-in from another. An answer left over from the
    // previous token therefore fails the check.
    return state->userId() == "u-42"_L1 && state->analyticsId() == token;
}

// Resident set size of this process in KiB, or -1 when statm cannot be opened. Linux only.
qint64 residentKiB()
{
    QFile statm(u"/proc/self/statm"_s);
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    // The second field of statm counts resident pages, and the factor 4 takes a page as 4 KiB:
    // 5,000 pages give 20,000 KiB. value(1) yields an empty array, and so 0, if the field is
    // absent.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLongLong() * 4;
}

// The median of per-round ratios, with its 95 % interval from a percentile
// bootstrap (2,000 resamples, a fixed seed, so that reruns are comparable).
struct Ratio
{
    double median = 0;
    double low = 0;
    double high = 0;
};

// Both lists must come from the same interleavedRounds call, which appends one time per client and
// kept round, so that index i means the same round in each. The denominator must be at least as
// long as the numerator.
Ratio pairedRatio(const QList<double> &numerator, const QList<double> &denominator)
{
    // Dividing within a round first cancels slowness that hit the whole round: 2.2 ms against 2.0
    // ms and 4.4 ms against 4.0 ms both give 1.1.
    QList<double> ratios;
    for (qsizetype i = 0; i < numerator.size(); ++i)
        ratios.append(numerator.at(i) / denominator.at(i));
    QRandomGenerator generator(20261223);
    QList<double> medians;
    QList<double> sample(ratios.size());
    for (int resample = 0; resample < 2000; ++resample) {
        // Draws with replacement, as many values as there are rounds. bounded() excludes its upper
        // limit, so the index stays in range, and with no rounds the sample is empty and nothing
        // is drawn.
        for (double &value : sample)
            value = ratios.at(generator.bounded(int(ratios.size())));
        medians.append(median(sample));
    }
    // With 2,000 sorted medians, percentile() truncates 0.025 * 1999 to index 49 and 0.975 * 1999
    // to index 1949, which leaves the middle 95 % between them.
    return { median(ratios), percentile(medians, 0.025), percentile(medians, 0.975) };
}

// Formats to three decimals: 1.25, 1.2 and 1.3 become "1.250 (95 % CI 1.200 to 1.300)". The bare
// percent sign survives because arg() replaces only a percent sign followed by a number.
QString describe(const Ratio &ratio)
{
    return u"%1 (95 % CI %2 to %3)"_s.arg(ratio.median, 0, 'f', 3)
            .arg(ratio.low, 0, 'f', 3)
            .arg(ratio.high, 0, 'f', 3);
}

// Takes turns in rotating order, round by round, so that drift in the
// machine's speed falls on every client alike.
void drawPlot(const QList<Client> &clients, const QStringList &ratios, const QString &file)
{
    QImage image(760, 440, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    double maximum = 0;
    // Scales to the slowest client's 99th percentile plus a tenth, so that a few outliers do not
    // squash all the other points against the axis.
    for (const Client &client : clients)
        maximum = std::max(maximum, percentile(client.millis, 0.99));
    maximum *= 1.1;
    const QRectF area(80, 50, 650, 270);
    QFont titleFont = painter.font();
    titleFont.setPixelSize(15);
    titleFont.setBold(true);
    painter.setFont(titleFont);
    painter.drawText(QRectF(0, 8, image.width(), 24), Qt::AlignCenter,
                     u"Sign-in latency, warm connection: parseAccessToken to both answers"_s);
    QFont font = titleFont;
    font.setPixelSize(12);
    font.setBold(false);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawLine(area.bottomLeft(), area.topLeft());
    painter.drawLine(area.bottomLeft(), area.bottomRight());
    for (int tick = 0; tick <= 4; ++tick) {
        const double value = maximum * tick / 4;
        // y grows downwards in the image, so values are subtracted from the bottom edge. The area
        // ends at 320 and is 270 high, which puts tick 2 of 4 at 320 - 135 = 185.
        const double y = area.bottom() - area.height() * tick / 4;
        painter.drawText(QRectF(0, y - 10, 72, 20), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(value, 'f', 2));
    }
    // The axis title is drawn around a moved and turned origin; restore() brings back the plain
    // coordinates that everything below relies on.
    painter.save();
    painter.translate(16, area.center().y());
    painter.rotate(-90);
    painter.drawText(QRectF(-120, -10, 240, 20), Qt::AlignCenter, u"latency (ms)"_s);
    painter.restore();
    const double slot = area.width() / double(clients.size());
    const QColor colours[]
            = { QColor(0x1f, 0x77, 0xb4), QColor(0xff, 0x7f, 0x0e), QColor(0x2c, 0xa0, 0x2c) };
    for (qsizetype i = 0; i < clients.size(); ++i) {
        const Client &client = clients.at(i);
        const double centre = area.left() + slot * (double(i) + 0.5);
        // Nearly transparent dots, so that places where many samples overlap look darker.
        QColor colour = colours[i % 3];
        colour.setAlpha(60);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        for (qsizetype n = 0; n < client.millis.size(); ++n) {
            // Outliers above the scale are drawn on its top edge rather than outside the plot.
            const double value = std::min(client.millis.at(n), maximum);
            // Spreads the dots sideways without a random source, so the same data gives the same
            // picture. The remainder runs from 0 to 100, which becomes at most a quarter of a slot
            // either way. For n = 1 it is 41, so the dot lies 0.045 of a slot left of the centre.
            const double jitter = (double((n * 7919) % 101) / 100.0 - 0.5) * slot * 0.5;
            const double y = area.bottom() - area.height() * value / maximum;
            painter.drawEllipse(QPointF(centre + jitter, y), 2, 2);
        }
        const double medianY = area.bottom() - area.height() * median(client.millis) / maximum;
        painter.setPen(QPen(Qt::black, 2));
        painter.drawLine(QPointF(centre - slot * 0.3, medianY),
                         QPointF(centre + slot * 0.3, medianY));
        painter.drawText(QRectF(centre - slot / 2, area.bottom() + 6, slot, 20), Qt::AlignCenter,
                         client.name);
        painter.drawText(QRectF(centre - slot / 2, area.bottom() + 24, slot, 20), Qt::AlignCenter,
                         u"median %1 ms"_s.arg(median(client.millis), 0, 'f', 3));
    }
    painter.drawText(QRectF(area.left(), area.bottom() + 50, area.width(), 60),
                     Qt::AlignLeft | Qt::AlignTop, ratios.join(u'\n'));
    painter.end();
    image.save(file, "PNG");
}

// Under callgrind: instructions of parseAccessToken alone.
// The local HTTPS service over HTTP/2 on loopback, with the profile that
// every token gets, as the client's only way out.
void startService(IdentityProvider &service)
{
    if (!service.start(IdentityProvider::Certificate::Valid, IdentityProvider::apiHostName(),
                       IdentityProvider::Protocol::Http2)) {
        fail(u"cannot start the identity service"_s);
    }
    // Registered without a token, unlike the analytics answers, which callers add for each token
    // they use.
    service.setResponse(profilePath, ScriptedResponse::json(profileBody));
    service.configureClient();
}

// Under callgrind: instructions of whole warm sign-ins in the main thread,
// from the token to both answers applied, for the library or the bare
// client. The local service answers in the same thread, and its share is
// the same for both.
int measureSignInInstructions(const QString &mode, int iterations)
{
    // Runs in this process and thread, so its work is counted too. It must outlive the sign-ins
    // below, which are answered by it while timedSignIn runs the event loop.
    IdentityProvider service;
    startService(service);
    QNetworkAccessManager bareManager;
    Client client = mode == "library-sign-in"_L1
            ? libraryClient(showsThisToken)
            : bareClient([&bareManager] { return &bareManager; });
    if (mode == "library-sign-in"_L1)
        AuthenticationState::get()->setAccessTokenType(u"Bearer"_s);
    QStringList tokens;
    // Tokens and their answers are all prepared before counting starts, so that building them is
    // not charged to the client. With 1,000 iterations this makes 1,050 tokens: 50 to warm up and
    // 1,000 to count.
    for (int i = 0; i < iterations + 50; ++i) {
        const QString token = u"instructions-%1"_s.arg(i);
        service.setResponse(
                analyticsPath, token.toLatin1(),
                ScriptedResponse::json(R"({"analyticsId":")" + token.toLatin1() + R"("})"));
        tokens.append(token);
    }
    // Opens the connection and fills caches while nothing is counted yet, leaving only warm
    // sign-ins for the second loop.
    for (int i = 0; i < 50; ++i)
        timedSignIn(client, tokens.at(i));
    CALLGRIND_ZERO_STATS;
    // This flips the collection state rather than setting it, so callgrind has to be started with
    // collection off; the same call after the loop flips it back.
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 50; i < tokens.size(); ++i)
        timedSignIn(client, tokens.at(i));
    CALLGRIND_TOGGLE_COLLECT;
    return 0;
}

int measureInstructions(const QString &mode, int iterations)
{
    if (mode.endsWith("-sign-in"_L1))
        return measureSignInInstructions(mode, iterations);
    // Requests go to a closed port, never to a name lookup.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, 9));
    QLoggingCategory::setFilterRules(u"hv.auth.warning=false"_s);
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessTokenType(u"Bearer"_s);
    // Gives the state the token that the "unchanged" URLs carry, so that in that mode even the
    // first counted call brings no new token.
    state->setAccessToken(u"fixed"_s);
    // The URLs are built up front so that only parseAccessToken falls between the two toggles. No
    // event loop is run here, so handling of network replies is not part of the count.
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
    // Has to be set before QGuiApplication is constructed, which is when the platform plugin is
    // chosen. The application is a GUI one because drawPlot draws text, and offscreen lets it run
    // without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Line buffering even when the output is a pipe or file, so that each finished figure is out
    // before a later stage ends the process through fail() or std::_Exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QCommandLineParser parser;
    const QCommandLineOption instructionsOption(
            u"instructions"_s,
            u"Only run parseAccessToken (unchanged|changed), or whole warm sign-ins "
            "(library-sign-in|bare-sign-in), for callgrind."_s,
            u"mode"_s);
    const QCommandLineOption iterationsOption(
            u"iterations"_s, u"Calls, or paired rounds of the warm latency."_s, u"n"_s, u"1000"_s);
    const QCommandLineOption repeatOption(u"repeat"_s, u"Consecutive runs of the warm latency."_s,
                                          u"n"_s, u"1"_s);
    const QCommandLineOption coldOption(u"cold"_s, u"Rounds of the cold sign-in."_s, u"n"_s,
                                        u"200"_s);
    const QCommandLineOption memoryOption(u"memory-only"_s, u"Only the memory figure."_s);
    const QCommandLineOption stopOption(
            u"stop-after"_s,
            u"With --memory-only: end at once, freeing nothing, after a stage (warm-up, first, "
            "second; bare-warm-up, bare-first, bare-second for the bare client alone), so that "
            "heaptrack sees what is alive then."_s,
            u"stage"_s);
    const QCommandLineOption plotOption(u"plot"_s, u"Write the latency plot here."_s, u"file"_s);
    parser.addOptions({ instructionsOption, iterationsOption, repeatOption, coldOption,
                        memoryOption, stopOption, plotOption });
    parser.process(app);
    const int iterations = parser.value(iterationsOption).toInt();
    if (parser.isSet(instructionsOption))
        return measureInstructions(parser.value(instructionsOption), iterations);

    QLoggingCategory::setFilterRules(u"hv.auth.warning=false"_s);
    IdentityProvider service;
    startService(service);
    int tokenSerial = 0;
    // A fresh token, whose analytics id is the token itself.
    auto newToken = [&service, &tokenSerial](const QString &prefix) {
        // One serial runs through all prefixes, clients and repeats, so no token occurs twice:
        // "warm-1", "warm-2" and later perhaps "cold-2101". The answer is registered before the
        // token is handed out.
        const QString token = prefix + QString::number(++tokenSerial);
        service.setResponse(
                analyticsPath, token.toLatin1(),
                ScriptedResponse::json(R"({"analyticsId":")" + token.toLatin1() + R"("})"));
        return token;
    };

    if (!parser.isSet(memoryOption)) {
        // 1. Warm latency: paired, interleaved rounds over one kept connection each.
        QNetworkAccessManager bareManager;
#if HV_HAVE_NETWORKAUTH
        QNetworkAccessManager oauthManager;
        QOAuth2AuthorizationCodeFlow flow;
        flow.setNetworkAccessManager(&oauthManager);
#endif
        const int repeats = parser.value(repeatOption).toInt();
        for (int repeat = 1; repeat <= repeats; ++repeat) {
            // Rebuilt for each repeat so that millis starts empty. The managers live outside the
            // loop and keep their connections. The bare client must stay at index 1, since the
            // ratios below divide by it.
            QList<Client> clients = { libraryClient(showsThisToken),
                                      bareClient([&bareManager] { return &bareManager; }) };
#if HV_HAVE_NETWORKAUTH
            clients.append(networkAuthClient(&flow));
#endif
            interleavedRounds(clients, iterations, 50,
                              [&](int, const Client &) { return newToken(u"warm-"_s); });
            std::printf("figure 1: warm sign-in latency over HTTPS (HTTP/2), %d paired rounds "
                        "(run %d of %d)\n",
                        iterations, repeat, repeats);
            QStringList ratios;
            for (const Client &client : std::as_const(clients)) {
                std::printf("  %-30s median %.3f ms  p90 %.3f ms\n", qPrintable(client.name),
                            median(client.millis), percentile(client.millis, 0.9));
                // Compared by address, to leave out the ratio of the bare client to itself.
                if (&client != &clients.at(1)) {
                    ratios.append(u"%1 / bare: %2"_s.arg(
                            client.name,
                            describe(pairedRatio(client.millis, clients.at(1).millis))));
                }
            }
            for (const QString &ratio : std::as_const(ratios))
                std::printf("  ratio %s\n", qPrintable(ratio));
#if !HV_HAVE_NETWORKAUTH
            std::printf("  QtNetworkAuth: not built\n");
#endif
            // Only the last run is plotted, with the ratios of that same run.
            if (repeat == repeats && parser.isSet(plotOption))
                drawPlot(clients, ratios, parser.value(plotOption));
        }

        // 2. The first sign-in: a new manager every round, so TCP, TLS 1.3 and
        // HTTP/2 are set up anew, beside the floor of that path.
        std::unique_ptr<QNetworkAccessManager> coldManager;
        // The ratios below pick clients by position: 0 is the library, 1 the bare client and 2 the
        // floor.
        QList<Client> cold
                = { libraryClient(showsThisToken),
                    bareClient([&coldManager] { return coldManager.get(); }), floorClient() };
        // A new instance brings a new manager; the old one goes before the clock starts.
        cold[0].prepare = [] {
            // libraryClient remembers the instance in a QPointer, which becomes null here, so its
            // next sign-in connects to the signals of the new instance.
            delete AuthenticationState::get();
            AuthenticationState::get();
        };
        cold[1].prepare
                = [&coldManager] { coldManager = std::make_unique<QNetworkAccessManager>(); };
        const int coldRounds = parser.value(coldOption).toInt();
        interleavedRounds(cold, coldRounds, 10,
                          [&](int, const Client &) { return newToken(u"cold-"_s); });
        std::printf("figure 2: first sign-in on a new connection (TCP, TLS 1.3, HTTP/2), "
                    "%d paired rounds\n",
                    coldRounds);
        for (const Client &client : std::as_const(cold)) {
            std::printf("  %-30s median %.3f ms  p90 %.3f ms\n", qPrintable(client.name),
                        median(client.millis), percentile(client.millis, 0.9));
        }
        std::printf("  ratio HVAuthentication / floor: %s\n",
                    qPrintable(describe(pairedRatio(cold.at(0).millis, cold.at(2).millis))));
        std::printf("  ratio bare / floor: %s\n",
                    qPrintable(describe(pairedRatio(cold.at(1).millis, cold.at(2).millis))));
        std::printf("  ratio HVAuthentication / bare: %s\n",
                    qPrintable(describe(pairedRatio(cold.at(0).millis, cold.at(1).millis))));

        // 3. TLS connections for 100 successive token changes, on a fresh service.
        for (const auto protocol :
             { IdentityProvider::Protocol::Http2, IdentityProvider::Protocol::Http1 }) {
            IdentityProvider fresh;
            if (!fresh.start(IdentityProvider::Certificate::Valid, IdentityProvider::apiHostName(),
                             protocol)) {
                fail(u"cannot start a second identity service"_s);
            }
            fresh.setResponse(profilePath, ScriptedResponse::json(profileBody));
            // Redirects the application-wide route to this service; the state deleted next takes
            // its old manager and open connections with it, so the count starts from none.
            fresh.configureClient();
            delete AuthenticationState::get();
            const Client library = libraryClient(showsThisToken);
            for (int i = 0; i < 100; ++i) {
                const QString token = u"tls-%1"_s.arg(i);
                fresh.setResponse(
                        analyticsPath, token.toLatin1(),
                        ScriptedResponse::json(R"({"analyticsId":")" + token.toLatin1() + R"("})"));
                // The time is thrown away. The call is used because it waits for both answers
                // before the next token is set, and ends the run if one fails.
                timedSignIn(library, token);
            }
            std::printf("figure 3: TLS connections for 100 token changes (%s): %d\n",
                        protocol == IdentityProvider::Protocol::Http2 ? "HTTP/2" : "HTTP/1.1",
                        fresh.tlsConnections());
        }
        // The services of the loop are gone by now, so the client is pointed back at the one that
        // still runs.
        service.configureClient();
    }

    // 4. Resident memory after 10,000 token changes, every reply finished. The
    // service runs in a process of its own, so only the client is measured.
    QTemporaryDir scratch;
    QProcess loadService;
    // Errors go straight to this process's stderr, while stdout stays a pipe for the start-up line
    // read below.
    loadService.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The service ends with this process, however it ends: --stop-after
    // leaves without any destructor.
    loadService.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    loadService.start(QStringLiteral(HV_IDENTITY_SERVICE_BINARY),
                      { u"--analytics-id"_s, u"an-1"_s, u"--ca-certificate"_s,
                        scratch.filePath(u"ca.pem"_s) });
    if (!loadService.waitForReadyRead(10000))
        fail(u"hv-identity-service did not start"_s);
    // Taken before the handler below is connected, because that handler discards whatever it
    // reads, and the proxy's port is in this line.
    const QByteArray started = loadService.readLine();
    // The service reports every request on its output; left unread, that
    // output piles up in this process's read buffer.
    QObject::connect(&loadService, &QProcess::readyReadStandardOutput, &loadService,
                     [&loadService] { loadService.readAllStandardOutput(); });
    {
        // "hv-identity-service: proxy 127.0.0.1:PORT, CA certificate FILE"
        const QByteArray address = started.mid(started.indexOf("proxy ") + 6);
        const quint16 port = address.left(address.indexOf(',')).split(':').value(1).toUShort();
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // The service in the other process has its own CA, written to the scratch directory. As a
        // default configuration it applies to requests made from here on that do not bring their
        // own.
        configuration.setCaCertificates(QSslCertificate::fromPath(scratch.filePath(u"ca.pem"_s)));
        QSslConfiguration::setDefaultConfiguration(configuration);
        QNetworkProxy::setApplicationProxy(
                QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, port));
    }
    auto stopAfter = [&parser, &stopOption](const QString &stage) {
        // Without the option the value is empty and matches no stage.
        if (parser.value(stopOption) == stage)
            std::_Exit(0);
    };
    // With a "bare-" stage to stop after, only the bare client runs: the
    // process then uses Qt alone, which is what heaptrack should see of it.
    const bool bareOnly = parser.value(stopOption).startsWith("bare-"_L1);
    qint64 before = 0;
    qint64 after = 0;
    qint64 afterAgain = 0;
    double loadSeconds = 0;
    int repliesLeft = 0;
    if (!bareOnly) {
        AuthenticationState *state = AuthenticationState::get();
        state->setAccessTokenType(u"Bearer"_s);
        // The library's own manager, reached through its private class, because its finished
        // signal tells when each request is over, whatever the library does with the answer.
        QNetworkAccessManager &manager = state->d_func()->networkAccessManager;
        int finished = 0;
        int failed = 0;
        int expected = 0;
        // Declared after the counters, so it is destroyed first, and as the context object of the
        // connection below it takes that connection with it before the counters go away.
        QEventLoop loop;
        QObject::connect(&manager, &QNetworkAccessManager::finished, &loop,
                         [&](QNetworkReply *reply) {
                             failed += reply->error() == QNetworkReply::NoError ? 0 : 1;
                             if (++finished == expected)
                                 loop.quit();
                         });
        auto changeTokens = [&](int changes, const QString &prefix) {
            finished = 0;
            // Each change sends two requests, one for the profile and one for the analytics id, so
            // 10,000 changes wait for 20,000 replies. The counters are reset before the first
            // token is set.
            expected = 2 * changes;
            for (int i = 0; i < changes; ++i)
                state->setAccessToken(prefix + QString::number(i));
            if (finished < expected) {
                QTimer::singleShot(300000, &loop, &QEventLoop::quit);
                loop.exec();
            }
            if (finished != expected || failed != 0) {
                fail(u"%1 of %2 requests finished, %3 failed"_s.arg(finished).arg(expected).arg(
                        failed));
            }
            // Replies released with deleteLater() are freed only when such events are delivered.
            // The loop has ended by now, so they are delivered by hand; otherwise dead replies
            // would count as memory in use.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // Returns freed heap pages to the system. glibc may otherwise keep them, and they
            // would still show in the resident size.
            malloc_trim(0);
        };
        // Connections and caches are set up here, before the first reading, so that their one-time
        // cost is not taken for growth. Each load has its own prefix, so its tokens differ from
        // those before.
        changeTokens(200, u"warm-"_s);
        stopAfter(u"warm-up"_s);
        before = residentKiB();
        QElapsedTimer loadTimer;
        loadTimer.start();
        changeTokens(10000, u"mem-"_s);
        stopAfter(u"first"_s);
        after = residentKiB();
        // A second equal load separates memory that is gained once from memory that grows with
        // each change: only the latter would show again in afterAgain.
        changeTokens(10000, u"again-"_s);
        stopAfter(u"second"_s);
        afterAgain = residentKiB();
        loadSeconds = double(loadTimer.elapsed()) / 1000;
        // A manager is the parent of its replies, so any reply not yet deleted is found among its
        // children.
        repliesLeft = int(manager.findChildren<QNetworkReply *>().size());
    }

    // The same load through the bare client, for comparison.
    QNetworkAccessManager bareLoadManager;
    // Sends all requests first and then runs the loop, which delivers the answers. 200 changes
    // mean 400 requests.
    auto bareLoad = [&](int changes, const QString &prefix) {
        int bareFinished = 0;
        QEventLoop bareLoop;
        for (int i = 0; i < changes; ++i) {
            for (const QByteArray &path : { profilePath, analyticsPath }) {
                QNetworkRequest request(endpoint(path));
                request.setRawHeader("Authorization",
                                     "Bearer " + (prefix + QString::number(i)).toLatin1());
                QNetworkReply *reply = bareLoadManager.get(request);
                // reply is captured by value because it differs for each request. The rest is
                // captured by reference, which holds since bareLoop is the context object and
                // disconnects these handlers when the function returns.
                QObject::connect(reply, &QNetworkReply::finished, &bareLoop, [&, reply] {
                    if (reply->error() != QNetworkReply::NoError)
                        fail(u"a request of the bare client failed"_s);
                    // The result is dropped; parsing is done so that the load includes the work of
                    // reading each answer.
                    QJsonDocument::fromJson(reply->readAll()).object();
                    reply->deleteLater();
                    if (++bareFinished == 2 * changes)
                        bareLoop.quit();
                });
            }
        }
        // Ends the wait after five minutes; the count below then tells a timeout from a finished
        // load.
        QTimer::singleShot(300000, &bareLoop, &QEventLoop::quit);
        bareLoop.exec();
        if (bareFinished != 2 * changes)
            fail(u"the bare client's load did not finish"_s);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        malloc_trim(0);
    };
    bareLoad(200, u"bare-warm-"_s);
    stopAfter(u"bare-warm-up"_s);
    // Read after the library's load when both run, so only the differences from this value
    // describe the bare client, not the absolute size.
    const qint64 bareBefore = residentKiB();
    bareLoad(10000, u"bare-"_s);
    stopAfter(u"bare-first"_s);
    const qint64 bareAfter = residentKiB();
    bareLoad(10000, u"bare-again-"_s);
    stopAfter(u"bare-second"_s);
    const qint64 bareAfterAgain = residentKiB();
    std::printf("figure 4: resident memory after 10,000 token changes: %+lld KiB "
                "(%lld KiB before, %lld KiB after; %+lld KiB after 10,000 more; "
                "%d replies left; %.1f s)\n",
                after - before, before, after, afterAgain - after, repliesLeft, loadSeconds);
    std::printf("figure 4b: the bare client, same load: %+lld KiB; %+lld KiB after 10,000 more\n",
                bareAfter - bareBefore, bareAfterAgain - bareAfter);
    loadService.kill();
    // Waits until the process is really gone, before the QProcess object and then the scratch
    // directory holding its certificate are destroyed.
    loadService.waitForFinished();
    return 0;
}
