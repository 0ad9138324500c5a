// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// What a sign-in costs in round trips, on a link with real latency: run in
// the client's network namespace of tools/lib/latency-link.sh, against
// hv-identity-service in the server's, through its CONNECT proxy. Prints
// each figure in milliseconds and in round trips of the link, whose RTT it
// measures with TCP connects, beside the floor of the path. Asserts
// nothing, but a run in which any sign-in failed exits non-zero and prints
// no figure from it. tools/bench runs it.

#include <HVAuthentication/authenticationstate.h>

#include "authenticationstate_p.h"
#include "identityprovider.h"
#include "signinclients.h"

#include <QtCore/qcommandlineparser.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qcryptographichash.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qfile.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qprocess.h>
#include <QtCore/qurlquery.h>
#include <QtGui/qdesktopservices.h>
#include <QtGui/qguiapplication.h>
#include <QtGui/qimage.h>
#include <QtGui/qpainter.h>
#include <QtNetwork/qsslconfiguration.h>
#include <QtNetwork/qtcpsocket.h>

#if HV_HAVE_SESSION
#include <HVAuthenticationSession/session.h>
#include <QtNetworkAuth/qoauth2authorizationcodeflow.h>
#include <QtNetworkAuth/qoauthhttpserverreplyhandler.h>
#endif

using namespace Qt::StringLiterals;
using namespace HvBench;
using Hv::AuthenticationState;

namespace {

constexpr auto clientId = "bench";
// Registered for the client; nothing listens there: the redirect is read,
// never followed.
constexpr auto redirectUri = "http://127.0.0.1:9/bench/callback";

struct Person
{
    QString userName;
    QString password;
    QString userId;
    QString analyticsId;
    QString token;
};

// Where the clients reach the service: the proxy, and trust in its test CA.
void useService(const QString &proxy, const QString &caFile)
{
    const QUrl proxyUrl = QUrl::fromUserInput(proxy);
    QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, proxyUrl.host(), proxyUrl.port()));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!configuration.addCaCertificates(caFile))
        fail(u"no CA certificate in "_s + caFile);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

// The round-trip time of the link: TCP connects to the proxy.
double measureRtt(const QString &proxy)
{
    const QUrl proxyUrl = QUrl::fromUserInput(proxy);
    QList<double> connects;
    for (int i = 0; i < 10; ++i) {
        QTcpSocket socket;
        socket.setProxy(QNetworkProxy::NoProxy);
        QElapsedTimer timer;
        timer.start();
        socket.connectToHost(proxyUrl.host(), quint16(proxyUrl.port()));
        if (!socket.waitForConnected(10000))
            fail(u"cannot reach the proxy at "_s + proxy);
        // The first pays for address resolution on the link (ARP).
        if (i > 0)
            connects.append(double(timer.nsecsElapsed()) / 1e6);
    }
    return median(connects);
}

// Lets the event loop run for a while, as a person waits.
void pause(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// A browser for the provider's sign-in page, over the link: the answer that
// the page redirects to, read and never followed.
class SignInPage
{
public:
    explicit SignInPage(const QUrl &authorizationUrl) : m_authorizationUrl(authorizationUrl)
    {
        // An https page is the sign-in host's, behind the proxy; an http one,
        // and the redirect to the client's loopback port, are reached
        // directly.
        m_pageManager.setProxy(authorizationUrl.scheme() == "https"_L1
                                       ? QNetworkProxy::applicationProxy()
                                       : QNetworkProxy(QNetworkProxy::NoProxy));
        m_pageManager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        m_manager.setProxy(QNetworkProxy::NoProxy);
        m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }

    QUrl signIn(const Person &person, const QString &responseType,
                const QString &codeChallenge = QString())
    {
        QUrl url = m_authorizationUrl;
        QUrlQuery query{ { u"response_type"_s, responseType },
                         { u"client_id"_s, QString::fromLatin1(clientId) },
                         { u"redirect_uri"_s,
                           QString::fromLatin1(
                                   QUrl::toPercentEncoding(QString::fromLatin1(redirectUri))) },
                         { u"state"_s, u"bench"_s } };
        if (!codeChallenge.isEmpty()) {
            query.addQueryItem(u"code_challenge"_s, codeChallenge);
            query.addQueryItem(u"code_challenge_method"_s, u"S256"_s);
        }
        url.setQuery(query);
        return signInAt(url, person);
    }

    // Signs person in on the page of an authorization URL that a client made.
    QUrl signInAt(const QUrl &url, const Person &person)
    {
        const QByteArray page = send(m_pageManager.get(QNetworkRequest(url))).second;
        static const QRegularExpression handle(u"name=\"request\" value=\"([^\"]+)\""_s);
        const QString requestId = handle.match(QString::fromUtf8(page)).captured(1);
        if (requestId.isEmpty())
            fail(u"the provider showed no sign-in page"_s);
        QNetworkRequest submission(m_authorizationUrl);
        submission.setHeader(QNetworkRequest::ContentTypeHeader,
                             "application/x-www-form-urlencoded"_ba);
        const QByteArray form = "request=" + requestId.toLatin1()
                + "&action=signin&username=" + QUrl::toPercentEncoding(person.userName)
                + "&password=" + QUrl::toPercentEncoding(person.password);
        return QUrl::fromEncoded(send(m_pageManager.post(submission, form)).first);
    }

    // What a browser does with the answer: it loads the redirect, here the
    // client's own loopback port. Returns at once; the client takes it on.
    void follow(const QUrl &redirect)
    {
        QNetworkReply *reply = m_manager.get(QNetworkRequest(redirect));
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    }

    // The code grant's token request, as QtNetworkAuth makes it, on a new
    // connection.
    QString exchange(const QUrl &redirect, const QString &verifier)
    {
        QNetworkAccessManager tokenManager;
        tokenManager.setProxy(QNetworkProxy::NoProxy);
        QUrl tokenUrl = m_authorizationUrl;
        tokenUrl.setPath(u"/token"_s);
        QNetworkRequest request(tokenUrl);
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          "application/x-www-form-urlencoded"_ba);
        const QUrlQuery answer(redirect);
        QUrlQuery form{ { u"grant_type"_s, u"authorization_code"_s },
                        { u"code"_s, answer.queryItemValue(u"code"_s, QUrl::FullyEncoded) },
                        { u"redirect_uri"_s,
                          QString::fromLatin1(
                                  QUrl::toPercentEncoding(QString::fromLatin1(redirectUri))) },
                        { u"client_id"_s, QString::fromLatin1(clientId) },
                        { u"code_verifier"_s, verifier } };
        const QByteArray body
                = send(tokenManager.post(request, form.toString(QUrl::FullyEncoded).toLatin1()))
                          .second;
        return QJsonDocument::fromJson(body).object().value("access_token"_L1).toString();
    }

private:
    // The Location header and the body of a finished reply.
    std::pair<QByteArray, QByteArray> send(QNetworkReply *reply)
    {
        std::unique_ptr<QNetworkReply> owner(reply);
        if (!runUntil([reply](const std::function<void()> &done) {
                QObject::connect(reply, &QNetworkReply::finished, reply, done);
            })) {
            fail(u"the sign-in page did not answer"_s);
        }
        return { reply->rawHeader("Location"), reply->readAll() };
    }

    QUrl m_authorizationUrl;
    QNetworkAccessManager m_pageManager;
    QNetworkAccessManager m_manager;
};

QString tokenOf(const QUrl &redirect)
{
    return QUrlQuery(redirect.fragment()).queryItemValue(u"access_token"_s, QUrl::FullyDecoded);
}

// The people of the users file that the service was started with.
QList<Person> loadPeople(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        fail(u"cannot read "_s + fileName);
    QList<Person> people;
    const QJsonArray users
            = QJsonDocument::fromJson(file.readAll()).object().value("users"_L1).toArray();
    for (const QJsonValue &user : users) {
        const QJsonObject object = user.toObject();
        people.append({ object.value("userName"_L1).toString(),
                        object.value("password"_L1).toString(),
                        object.value("profile"_L1).toObject().value("userId"_L1).toString(),
                        object.value("analyticsId"_L1).toString(), QString() });
    }
    if (people.size() < 2)
        fail(u"the users file names fewer than two people"_s);
    return people;
}

// The library shows the person whose token it was signed in with; people
// outlives the client.
ShowsToken showsPersonOf(const QList<Person> *people)
{
    return [people](const AuthenticationState *state, const QString &token) {
        for (const Person &person : *people) {
            if (person.token == token)
                return state->userId() == person.userId
                        && state->analyticsId() == person.analyticsId;
        }
        return false;
    };
}

// The server answers with the token it was asked with.
bool showsEcho(const AuthenticationState *state, const QString &token)
{
    return state->userId() == token && state->analyticsId() == "an-"_L1 + token;
}

// A person's token in a new process, with nothing set up but the proxy and
// the CA: the first sign-in as an application feels it when it starts.
int oneFirstSignIn(const QString &clientName, const QString &token, const QString &userId,
                   const QString &analyticsId, bool echoServer)
{
    const QList<Person> person{ { QString(), QString(), userId, analyticsId, token } };
    Client client;
    std::unique_ptr<QNetworkAccessManager> manager;
#if HV_HAVE_NETWORKAUTH
    std::unique_ptr<QOAuth2AuthorizationCodeFlow> flow;
#endif
    if (clientName == "library"_L1) {
        AuthenticationState::get()->setAccessTokenType(u"Bearer"_s);
        client = libraryClient(echoServer ? ShowsToken(showsEcho) : showsPersonOf(&person));
    } else if (clientName == "bare"_L1) {
        manager = std::make_unique<QNetworkAccessManager>();
        client = bareClient([&manager] { return manager.get(); });
#if HV_HAVE_NETWORKAUTH
    } else if (clientName == "networkauth"_L1) {
        manager = std::make_unique<QNetworkAccessManager>();
        flow = std::make_unique<QOAuth2AuthorizationCodeFlow>(manager.get());
        client = networkAuthClient(flow.get());
#endif
    } else if (clientName == "floor"_L1) {
        client = floorClient();
    } else {
        fail(u"no client "_s + clientName);
    }
    std::printf("elapsed %.3f\n", timedSignIn(client, token));
    return 0;
}

// The desktop's browser, for QDesktopServices: the last URL that a client
// opened.
class OpenedPages : public QObject
{
    Q_OBJECT

public:
    QUrl take() { return std::exchange(m_last, QUrl()); }

public Q_SLOTS:
    void open(const QUrl &url) { m_last = url; }

private:
    QUrl m_last;
};

class Report
{
public:
    explicit Report(double rtt) : m_rtt(rtt) { }

    void heading(const QString &text) { std::printf("%s\n", qPrintable(text)); }
    void line(const QString &name, const QList<double> &millis)
    {
        std::printf("  %-44s median %8.1f ms = %5.2f RTT   p90 %8.1f ms\n", qPrintable(name),
                    median(millis), median(millis) / m_rtt, percentile(millis, 0.9));
    }
    void floor(const QString &what, int roundTrips)
    {
        std::printf("  %-44s        %8.1f ms = %5d RTT\n", qPrintable(u"floor: "_s + what),
                    roundTrips * m_rtt, roundTrips);
    }

private:
    double m_rtt;
};

#if HV_HAVE_SESSION
using SignInOnPage = std::function<double(const Person &, const std::function<bool()> &)>;

// 7. Who signed in, with an OpenID provider and no identity API: from the
// browser's redirect until the Session names the person, each round on a
// new Session. The token answer's ID token is checked under the key set
// that was fetched while the page was shown; where it carries the name, the
// person is known with the POST, otherwise UserInfo follows on the same
// connection. Then a remembered sign-in at the next start, whose person
// comes from the secret store with no request at all.
void openIdFigures(int rounds, const QString &label, Report &report, const QList<Person> &people,
                   const SignInOnPage &signInOnPage, const QUrl &issuer, bool claimsInUserInfoOnly)
{
    const QUrl loopback(u"http://127.0.0.1/bench/callback"_s);
    auto configure = [&](Hv::Session *session) {
        session->setIssuer(issuer);
        session->setClientId(QString::fromLatin1(clientId));
        session->setRedirectUri(loopback);
        session->setScope(u"openid"_s);
        session->setUseIdentityApi(false);
    };
    auto names = [](const Hv::Session *session, const Person &person) {
        return [session, &person] {
            return session->subject() == person.userId && !session->name().isEmpty();
        };
    };

    QList<double> signIns;
    for (int round = 0; round < rounds; ++round) {
        const Person &person = people[round % 2];
        delete AuthenticationState::get();
        Hv::Session session;
        configure(&session);
        session.setRemember(false);
        session.signIn();
        signIns.append(signInOnPage(person, names(&session, person)));
    }
    report.heading(u"from the browser's redirect to the person named, OpenID Connect with no "
                   "identity API, %1 (%2):"_s.arg(claimsInUserInfoOnly
                                                          ? u"the name from UserInfo"_s
                                                          : u"the name in the ID token"_s,
                                                  label));
    report.line(u"Session"_s, signIns);
    if (claimsInUserInfoOnly) {
        report.floor(u"connection open: POST, then UserInfo"_s, 2);
        return;
    }
    report.floor(u"connection open: POST"_s, 1);

    QList<double> restored;
    for (int round = 0; round < rounds; ++round) {
        const Person &person = people[round % 2];
        delete AuthenticationState::get();
        {
            Hv::Session first;
            configure(&first);
            first.signIn();
            signInOnPage(person, names(&first, person));
            // Until the entry is stored: its write follows the sign-in.
            pause(200);
        }
        delete AuthenticationState::get();
        Hv::Session next;
        configure(&next);
        QElapsedTimer timer;
        timer.start();
        next.restore();
        const std::function<bool()> named = names(&next, person);
        if (!named() && !runUntil([&](const std::function<void()> &done) {
                QObject::connect(&next, &Hv::Session::personChanged, &next, [named, done] {
                    if (named())
                        done();
                });
            })) {
            fail(u"a remembered sign-in did not come back with the person"_s);
        }
        restored.append(double(timer.nsecsElapsed()) / 1e6);
        if (next.status() != Hv::Session::SignedIn)
            fail(u"a remembered sign-in came back, but not signed in"_s);
    }
    report.heading(u"a remembered OpenID sign-in at the next start, from the secret store, "
                   "until the person is named (%1):"_s.arg(label));
    report.line(u"Session, stored ID token claims"_s, restored);
    report.floor(u"no request"_s, 0);
}
#endif

// The picture of docs/performance.md: the first sign-in in a new process
// against the RTT, read from the figures that the runs printed.
int drawRttPlot(const QString &figuresFile, const QString &imageFile)
{
    QFile file(figuresFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        fail(u"cannot read "_s + figuresFile);
    // protocol -> client -> (RTT, milliseconds)
    QMap<QString, QMap<QString, QList<QPointF>>> series;
    static const QRegularExpression linkLine(u"^link: RTT ([0-9.]+) ms .*; (HTTP/[0-9.]+)(.*)"_s);
    static const QRegularExpression row(
            u"^  (HVAuthentication|bare QNetworkAccessManager) +median +([0-9.]+) ms"_s);
    double rtt = 0;
    QString protocol;
    bool inFirst = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).chopped(1);
        if (const QRegularExpressionMatch link = linkLine.match(line); link.hasMatch()) {
            rtt = link.captured(1).toDouble();
            // The service's own server; nginx's rows are in the figures only.
            protocol = link.captured(3).startsWith(u" (nginx)"_s) ? QString() : link.captured(2);
        } else if (!line.startsWith(u"  "_s)) {
            // A heading: the rows below it belong to it.
            inFirst = line.startsWith(u"first sign-in in a new process"_s);
        } else if (const QRegularExpressionMatch match = row.match(line);
                   inFirst && match.hasMatch() && !protocol.isEmpty()) {
            series[protocol][match.captured(1)].append({ rtt, match.captured(2).toDouble() });
        }
    }
    if (series.isEmpty())
        fail(u"no first sign-in figures in "_s + figuresFile);

    QImage image(900, 420, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setPixelSize(15);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(
            QRectF(0, 6, image.width(), 24), Qt::AlignCenter,
            u"First sign-in in a new process, against the round-trip time (the local identity service)"_s);
    font.setPixelSize(12);
    font.setBold(false);
    painter.setFont(font);
    const double maximumRtt = 60;
    const double maximumMillis = 350;
    const QColor library(0x1f, 0x77, 0xb4);
    const QColor bare(0xff, 0x7f, 0x0e);
    const QStringList protocols = { u"HTTP/2"_s, u"HTTP/1.1"_s };
    for (qsizetype panel = 0; panel < protocols.size(); ++panel) {
        const QRectF area(80 + panel * 430, 50, 360, 290);
        auto at = [&](double x, double y) {
            return QPointF(area.left() + area.width() * x / maximumRtt,
                           area.bottom() - area.height() * y / maximumMillis);
        };
        painter.setPen(Qt::black);
        painter.drawText(QRectF(area.left(), area.top() - 22, area.width(), 20), Qt::AlignCenter,
                         protocols.at(panel));
        painter.drawLine(area.bottomLeft(), area.topLeft());
        painter.drawLine(area.bottomLeft(), area.bottomRight());
        for (int tick = 0; tick <= 6; ++tick) {
            const QPointF x = at(tick * 10, 0);
            painter.drawText(QRectF(x.x() - 20, area.bottom() + 4, 40, 16), Qt::AlignCenter,
                             QString::number(tick * 10));
        }
        for (int tick = 0; tick <= 7; ++tick) {
            const QPointF y = at(0, tick * 50);
            painter.drawText(QRectF(area.left() - 44, y.y() - 8, 38, 16),
                             Qt::AlignRight | Qt::AlignVCenter, QString::number(tick * 50));
        }
        painter.drawText(QRectF(area.left(), area.bottom() + 20, area.width(), 16), Qt::AlignCenter,
                         u"round-trip time of the link (ms)"_s);
        painter.save();
        painter.translate(area.left() - 56, area.center().y());
        painter.rotate(-90);
        painter.drawText(QRectF(-120, -10, 240, 20), Qt::AlignCenter, u"first sign-in (ms)"_s);
        painter.restore();
        // The floor: TCP, CONNECT, TLS 1.3 and the requests, 4 round trips.
        painter.setPen(QPen(Qt::gray, 1.5, Qt::DashLine));
        painter.drawLine(at(0, 0), at(maximumRtt, 4 * maximumRtt));
        painter.drawText(at(maximumRtt, 4 * maximumRtt) + QPointF(-70, 18), u"floor: 4 RTT"_s);
        const QMap<QString, QList<QPointF>> clients = series.value(protocols.at(panel));
        for (const auto &[name, colour] : { std::pair{ u"bare QNetworkAccessManager"_s, bare },
                                            std::pair{ u"HVAuthentication"_s, library } }) {
            QList<QPointF> points = clients.value(name);
            std::sort(points.begin(), points.end(),
                      [](const QPointF &a, const QPointF &b) { return a.x() < b.x(); });
            painter.setPen(QPen(colour, 2));
            painter.setBrush(colour);
            for (qsizetype i = 0; i < points.size(); ++i) {
                const QPointF point = at(points.at(i).x(), points.at(i).y());
                painter.drawEllipse(point, 3, 3);
                if (i > 0)
                    painter.drawLine(at(points.at(i - 1).x(), points.at(i - 1).y()), point);
            }
        }
        painter.setBrush(Qt::NoBrush);
    }
    // The legend.
    const QList<std::pair<QString, QColor>> legend
            = { { u"HVAuthentication"_s, library }, { u"bare QNetworkAccessManager"_s, bare } };
    for (qsizetype i = 0; i < legend.size(); ++i) {
        const double x = 120 + double(i) * 260;
        painter.setPen(QPen(legend.at(i).second, 2));
        painter.drawLine(QPointF(x, 395), QPointF(x + 30, 395));
        painter.setPen(Qt::black);
        painter.drawText(QRectF(x + 36, 387, 220, 16), Qt::AlignLeft | Qt::AlignVCenter,
                         legend.at(i).first);
    }
    painter.setPen(QPen(Qt::gray, 1.5, Qt::DashLine));
    painter.drawLine(QPointF(640, 395), QPointF(670, 395));
    painter.setPen(Qt::black);
    painter.drawText(QRectF(676, 387, 200, 16), Qt::AlignLeft | Qt::AlignVCenter,
                     u"floor (4 round trips)"_s);
    painter.end();
    if (!image.save(imageFile, "PNG"))
        fail(u"cannot write "_s + imageFile);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // Drawing needs fonts; measuring needs nothing of Qt GUI.
    for (int i = 1; i + 2 < argc; ++i) {
        if (qstrcmp(argv[i], "--plot") == 0) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            QGuiApplication app(argc, argv);
            return drawRttPlot(QString::fromLocal8Bit(argv[i + 1]),
                               QString::fromLocal8Bit(argv[i + 2]));
        }
    }
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QCommandLineParser parser;
    const QCommandLineOption proxyOption(u"proxy"_s, u"The service's proxy."_s, u"host:port"_s);
    const QCommandLineOption caOption(u"ca-certificates"_s, u"The service's test CA."_s, u"file"_s);
    const QCommandLineOption usersOption(u"users"_s, u"The service's users file."_s, u"file"_s);
    const QCommandLineOption signInOption(u"sign-in-url"_s, u"The service's /authorize."_s,
                                          u"url"_s);
    const QCommandLineOption labelOption(u"label"_s, u"What the server speaks."_s, u"text"_s);
    const QCommandLineOption roundsOption(u"rounds"_s, u"Paired rounds of each figure."_s, u"n"_s,
                                          u"9"_s);
    const QCommandLineOption onlyOption(
            u"only"_s, u"Only this figure: first, open, switch, route, many, session or openid."_s,
            u"figure"_s);
    const QCommandLineOption echoOption(
            u"echo-server"_s,
            u"The API server answers userId TOKEN and analyticsId an-TOKEN (the nginx of "
            "tools/bench), not the people's own."_s);
    const QCommandLineOption oneOption(u"one"_s, u"Internal: one first sign-in of CLIENT."_s,
                                       u"client"_s);
    const QCommandLineOption tokenOption(u"token"_s, u"Internal: with --one."_s, u"token"_s);
    const QCommandLineOption userIdOption(u"user-id"_s, u"Internal: with --one."_s, u"id"_s);
    const QCommandLineOption analyticsOption(u"analytics-id"_s, u"Internal: with --one."_s,
                                             u"id"_s);
    const QCommandLineOption tokenUrlOption(
            u"token-url"_s, u"With --only session: the token endpoint over HTTPS."_s, u"url"_s);
    const QCommandLineOption issuerOption(
            u"issuer"_s, u"With --only openid: the OpenID provider, discovered over HTTPS."_s,
            u"url"_s);
    const QCommandLineOption claimsInUserInfoOption(
            u"claims-in-userinfo-only"_s,
            u"With --only openid: the provider's ID tokens carry no name, which UserInfo "
            "alone gives."_s);
    parser.addOptions({ proxyOption, caOption, usersOption, signInOption, labelOption, roundsOption,
                        onlyOption, echoOption, oneOption, tokenOption, userIdOption,
                        analyticsOption, tokenUrlOption, issuerOption, claimsInUserInfoOption });
    parser.process(app);

    for (const QCommandLineOption &required : { proxyOption, caOption }) {
        if (!parser.isSet(required))
            fail(u"--"_s + required.names().constFirst() + u" is required"_s);
    }
    useService(parser.value(proxyOption), parser.value(caOption));
    if (parser.isSet(oneOption)) {
        return oneFirstSignIn(parser.value(oneOption), parser.value(tokenOption),
                              parser.value(userIdOption), parser.value(analyticsOption),
                              parser.isSet(echoOption));
    }
    for (const QCommandLineOption &required : { usersOption, signInOption }) {
        if (!parser.isSet(required))
            fail(u"--"_s + required.names().constFirst() + u" is required"_s);
    }

    const int rounds = parser.value(roundsOption).toInt();
    const QString only = parser.value(onlyOption);
    auto wanted = [&only](const QString &figure) { return only.isEmpty() || only == figure; };
    const double rtt = measureRtt(parser.value(proxyOption));
    const QString label = parser.value(labelOption);
    std::printf("link: RTT %.1f ms (TCP connect to the proxy, median of 9); %s\n", rtt,
                qPrintable(label));
    Report report(rtt);

    SignInPage page(QUrl(parser.value(signInOption)));
    QList<Person> people = loadPeople(parser.value(usersOption)).first(2);
    for (Person &person : people) {
        person.token = tokenOf(page.signIn(person, u"token"_s));
        if (person.token.isEmpty())
            fail(u"the provider issued no token for "_s + person.userName);
    }
    const bool echoServer = parser.isSet(echoOption);
    const ShowsToken showsPerson = echoServer ? ShowsToken(showsEcho) : showsPersonOf(&people);
    // Warm-up rounds count from below zero.
    auto personOf
            = [&people](int round) -> const Person & { return people.at((round % 2 + 2) % 2); };

    if (wanted(u"first"_s)) {
        // 1. The first sign-in of a new process, and of a new state (or
        // manager) in a process that has signed in before.
        const QStringList clientNames = { u"library"_s, u"bare"_s, u"networkauth"_s, u"floor"_s };
        QMap<QString, QList<double>> millis;
        for (int round = 0; round < rounds; ++round) {
            const Person &person = personOf(round);
            for (int i = 0; i < clientNames.size(); ++i) {
                const QString &name = clientNames.at((round + i) % clientNames.size());
#if !HV_HAVE_NETWORKAUTH
                if (name == "networkauth"_L1)
                    continue;
#endif
                QProcess child;
                child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
                QStringList arguments = { u"--proxy"_s,
                                          parser.value(proxyOption),
                                          u"--ca-certificates"_s,
                                          parser.value(caOption),
                                          u"--one"_s,
                                          name,
                                          u"--token"_s,
                                          person.token,
                                          u"--user-id"_s,
                                          person.userId,
                                          u"--analytics-id"_s,
                                          person.analyticsId };
                if (echoServer)
                    arguments.append(u"--echo-server"_s);
                child.start(QCoreApplication::applicationFilePath(), arguments);
                if (!child.waitForFinished(60000) || child.exitCode() != 0)
                    fail(name + u": a first sign-in in a new process failed"_s);
                const QByteArray output = child.readAllStandardOutput();
                millis[name].append(
                        output.mid(output.indexOf("elapsed ") + 8).trimmed().toDouble());
            }
        }
        report.heading(
                u"first sign-in in a new process (%1), %2 paired rounds:"_s.arg(label).arg(rounds));
        report.line(u"HVAuthentication"_s, millis.value(u"library"_s));
        report.line(u"bare QNetworkAccessManager"_s, millis.value(u"bare"_s));
#if HV_HAVE_NETWORKAUTH
        report.line(u"QtNetworkAuth"_s, millis.value(u"networkauth"_s));
#endif
        report.line(u"TLS through the proxy + 1 request (QSslSocket)"_s, millis.value(u"floor"_s));
        report.floor(u"TCP, CONNECT, TLS 1.3, both requests"_s, 4);

        std::unique_ptr<QNetworkAccessManager> coldManager;
        QList<Client> cold = { libraryClient(showsPerson),
                               bareClient([&coldManager] { return coldManager.get(); }) };
        cold[0].prepare = [] {
            delete AuthenticationState::get();
            AuthenticationState::get()->setAccessTokenType(u"Bearer"_s);
        };
        cold[1].prepare
                = [&coldManager] { coldManager = std::make_unique<QNetworkAccessManager>(); };
        interleavedRounds(cold, rounds, 1,
                          [&](int round, const Client &) { return personOf(round).token; });
        report.heading(
                u"first sign-in on a new state or manager in a running process (%1):"_s.arg(label));
        report.line(u"HVAuthentication"_s, cold.at(0).millis);
        report.line(u"bare QNetworkAccessManager"_s, cold.at(1).millis);
        report.floor(u"TCP, CONNECT, TLS 1.3, both requests"_s, 4);
    }

    delete AuthenticationState::get();
    AuthenticationState::get()->setAccessTokenType(u"Bearer"_s);
    QNetworkAccessManager bareManager;
    if (wanted(u"open"_s)) {
        // 2. A sign-in on an open connection: each round the other person.
        QList<Client> warm = { libraryClient(showsPerson),
                               bareClient([&bareManager] { return &bareManager; }) };
        interleavedRounds(warm, rounds, 2,
                          [&](int round, const Client &) { return personOf(round).token; });
        report.heading(u"sign-in on an open connection (%1):"_s.arg(label));
        report.line(u"HVAuthentication"_s, warm.at(0).millis);
        report.line(u"bare QNetworkAccessManager"_s, warm.at(1).millis);
        report.floor(u"both requests"_s, 1);
    }

    if (wanted(u"switch"_s)) {
        // 3. An account switch half a round trip after the first account's
        // requests left: from the switch to the second account on screen.
        // The second account's analytics id may equal what is shown, which
        // then changes nothing: the switch is done when both of its replies
        // have finished and what they brought is applied.
        AuthenticationState *state = AuthenticationState::get();
        Client library = libraryClient(showsPerson);
        state->setAccessToken(QString());
        timedSignIn(library, personOf(1).token);
        const QString target = personOf(1).token;
        QList<double> switched;
        for (int round = 0; round < rounds; ++round) {
            state->setAccessToken(personOf(0).token);
            pause(int(rtt / 2));
            int answered = 0;
            QObject receiver;
            QElapsedTimer timer;
            timer.start();
            const bool finished = runUntil([&](const std::function<void()> &done) {
                QObject::connect(&state->d_func()->networkAccessManager,
                                 &QNetworkAccessManager::finished, &receiver,
                                 [&, done](QNetworkReply *reply) {
                                     if (reply->request().rawHeader("Authorization")
                                                 == "Bearer " + target.toLatin1()
                                         && ++answered == 2) {
                                         // The library applies it next.
                                         QTimer::singleShot(0, &receiver, done);
                                     }
                                 });
                state->setAccessToken(target);
            });
            if (!finished || !showsPerson(state, target))
                fail(u"HVAuthentication: an account switch did not finish"_s);
            switched.append(double(timer.nsecsElapsed()) / 1e6);
        }
        // The bare client doing the same on its own manager.
        Client bare = bareClient([&bareManager] { return &bareManager; });
        timedSignIn(bare, personOf(1).token);
        QList<double> bareSwitched;
        for (int round = 0; round < rounds; ++round) {
            bool firstDone = false;
            bare.signIn(personOf(0).token, [&firstDone](bool) { firstDone = true; });
            pause(int(rtt / 2));
            if (firstDone)
                fail(u"bare: the first account's answers came within half a round trip"_s);
            bareSwitched.append(timedSignIn(bare, personOf(1).token));
        }
        report.heading(
                u"account switch while the first account's answers are under way (%1):"_s.arg(
                        label));
        report.line(u"HVAuthentication"_s, switched);
        report.line(u"bare QNetworkAccessManager"_s, bareSwitched);
        report.floor(u"both requests"_s, 1);
    }

    if (wanted(u"route"_s)) {
        // 4. From the redirect to the profile, on a new state: the implicit
        // grant's token is in the redirect; the code grant's needs a request
        // to /token (plain HTTP here, so one round trip less than HTTPS).
        QList<double> implicit;
        QList<double> code;
        for (int round = 0; round < rounds; ++round) {
            Person &person = people[round % 2];
            const QUrl answer = page.signIn(person, u"token"_s);
            delete AuthenticationState::get();
            QElapsedTimer timer;
            timer.start();
            Client library = libraryClient(showsPerson);
            const QString token = tokenOf(answer);
            person.token = token;
            timedSignIn(library, token);
            implicit.append(double(timer.nsecsElapsed()) / 1e6);

            const QString verifier = u"bench-verifier-%1-0123456789abcdefghijklmnopq"_s.arg(round);
            const QByteArray challenge
                    = QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                              .toBase64(QByteArray::Base64UrlEncoding
                                        | QByteArray::OmitTrailingEquals);
            const QUrl codeAnswer = page.signIn(person, u"code"_s, QString::fromLatin1(challenge));
            delete AuthenticationState::get();
            timer.start();
            const QString exchanged = page.exchange(codeAnswer, verifier);
            if (exchanged.isEmpty())
                fail(u"the token endpoint issued no token"_s);
            person.token = exchanged;
            timedSignIn(library, exchanged);
            code.append(double(timer.nsecsElapsed()) / 1e6);
        }
        report.heading(u"from the redirect to the profile, on a new state (%1):"_s.arg(label));
        report.line(u"implicit grant (the token in the redirect)"_s, implicit);
        report.line(u"code grant with PKCE (+ POST /token)"_s, code);
        report.floor(u"implicit: TCP, CONNECT, TLS 1.3, requests"_s, 4);
        report.floor(u"code: + TCP and POST /token over HTTP"_s, 6);
    }

    if (only == "many"_L1) {
        // 5. Many first sign-ins on a new state each, for a lossy link.
        Client library = libraryClient(showsPerson);
        library.prepare = [] {
            delete AuthenticationState::get();
            AuthenticationState::get()->setAccessTokenType(u"Bearer"_s);
        };
        QList<double> millis;
        for (int round = 0; round < rounds; ++round)
            millis.append(timedSignIn(library, personOf(round).token));
        report.heading(
                u"%1 first sign-ins on a new state each, every one completed (%2):"_s.arg(rounds)
                        .arg(label));
        report.line(u"HVAuthentication"_s, millis);
        report.floor(u"TCP, CONNECT, TLS 1.3, both requests"_s, 4);
    }

#if HV_HAVE_SESSION
    if (only == "session"_L1 || only == "openid"_L1) {
        // 6. From the browser's redirect to the profile on screen, with the
        // token endpoint over HTTPS: a hand-written flow, which opens its
        // connections when the code comes, against the Session, which opened
        // the token endpoint's and the API's while the page was shown. Each
        // round on a new state, so that no connection is left from the last.
        // Then a remembered session at the next start (needs a secret store),
        // which opens the API's connection while it reads the store.
        const QUrl tokenUrl(parser.value(tokenUrlOption));
        const QUrl authorizationUrl(parser.value(signInOption));
        const QUrl loopback(u"http://127.0.0.1/bench/callback"_s);
        OpenedPages opened;
        QDesktopServices::setUrlHandler(u"http"_s, &opened, "open");
        QDesktopServices::setUrlHandler(u"https"_s, &opened, "open");
        auto signInOnPage = [&](const Person &person, const std::function<bool()> &signedIn) {
            QUrl url;
            if (!runUntil([&](const std::function<void()> &done) {
                    QTimer *poll = new QTimer(&opened);
                    QObject::connect(poll, &QTimer::timeout, &opened, [&, poll, done] {
                        if ((url = opened.take()).isValid()) {
                            poll->deleteLater();
                            done();
                        }
                    });
                    poll->start(1);
                })) {
                fail(u"no sign-in page was opened"_s);
            }
            const QUrl answer = page.signInAt(url, person);
            // The person reads the page and types: the connection a session
            // opens meanwhile is up by the time the code comes.
            pause(int(10 * rtt));
            QElapsedTimer timer;
            timer.start();
            page.follow(answer);
            if (!runUntil([&](const std::function<void()> &done) {
                    QTimer *poll = new QTimer(&opened);
                    QObject::connect(poll, &QTimer::timeout, &opened, [&, poll, done] {
                        if (signedIn()) {
                            poll->deleteLater();
                            done();
                        }
                    });
                    poll->start(1);
                })) {
                fail(u"a sign-in from the redirect did not show the profile"_s);
            }
            return double(timer.nsecsElapsed()) / 1e6;
        };
        auto shows = [](const Person &person) {
            return [&person] { return AuthenticationState::get()->userId() == person.userId; };
        };

        if (only == "openid"_L1) {
            openIdFigures(rounds, label, report, people, signInOnPage,
                          QUrl(parser.value(issuerOption)), parser.isSet(claimsInUserInfoOption));
        } else {
            QList<double> handWritten;
            QList<double> session;
            for (int round = 0; round < rounds; ++round) {
                const Person &person = people[round % 2];
                delete AuthenticationState::get();
                {
                    QNetworkAccessManager manager;
                    QOAuth2AuthorizationCodeFlow flow(&manager);
                    flow.setAuthorizationUrl(authorizationUrl);
                    flow.setAccessTokenUrl(tokenUrl);
                    flow.setClientIdentifier(QString::fromLatin1(clientId));
                    flow.setScope(u"profile"_s);
                    auto *handler
                            = new QOAuthHttpServerReplyHandler(QHostAddress::LocalHost, 0, &flow);
                    handler->setCallbackPath(loopback.path());
                    flow.setReplyHandler(handler);
                    QObject::connect(&flow, &QAbstractOAuth::authorizeWithBrowser, &opened,
                                     &OpenedPages::open);
                    QObject::connect(&flow, &QAbstractOAuth::granted, &flow, [&flow] {
                        AuthenticationState *state = AuthenticationState::get();
                        state->setAccessTokenType(u"Bearer"_s);
                        state->setAccessToken(flow.token());
                    });
                    flow.grant();
                    handWritten.append(signInOnPage(person, shows(person)));
                }
                delete AuthenticationState::get();
                Hv::Session signIn;
                signIn.setAuthorizationUrl(authorizationUrl);
                signIn.setTokenUrl(tokenUrl);
                signIn.setClientId(QString::fromLatin1(clientId));
                signIn.setRedirectUri(loopback);
                signIn.setRemember(false);
                signIn.signIn();
                session.append(signInOnPage(person, shows(person)));
            }
            report.heading(u"from the browser's redirect to the profile on screen, token endpoint "
                           "over HTTPS (%1):"_s.arg(label));
            report.line(u"hand-written flow (QtNetworkAuth)"_s, handWritten);
            report.line(u"Session"_s, session);
            report.floor(u"hand-written: TCP, CONNECT, TLS, POST; cold profile"_s, 8);
            report.floor(u"Session: both connections open: POST; both requests"_s, 2);

            // A remembered sign-in at the next start: the API's connection opens
            // while the store is read, the stored access token is handed over,
            // and the profile comes over that connection.
            QList<double> restored;
            for (int round = 0; round < rounds; ++round) {
                const Person &person = people[round % 2];
                delete AuthenticationState::get();
                {
                    Hv::Session first;
                    first.setAuthorizationUrl(authorizationUrl);
                    first.setTokenUrl(tokenUrl);
                    first.setClientId(QString::fromLatin1(clientId));
                    first.setRedirectUri(loopback);
                    first.signIn();
                    signInOnPage(person, shows(person));
                    // Until the entry is stored: its write follows the sign-in.
                    pause(200);
                }
                delete AuthenticationState::get();
                Hv::Session next;
                next.setAuthorizationUrl(authorizationUrl);
                next.setTokenUrl(tokenUrl);
                next.setClientId(QString::fromLatin1(clientId));
                next.setRedirectUri(loopback);
                QElapsedTimer timer;
                timer.start();
                next.restore();
                if (!runUntil([&](const std::function<void()> &done) {
                        QObject::connect(AuthenticationState::get(),
                                         &AuthenticationState::userInfoChanged, &next, [&, done] {
                                             if (shows(person)())
                                                 done();
                                         });
                    })) {
                    fail(u"a remembered session did not come back with the profile"_s);
                }
                restored.append(double(timer.nsecsElapsed()) / 1e6);
                if (next.status() != Hv::Session::SignedIn)
                    fail(u"a remembered session came back, but not signed in"_s);
            }
            report.heading(
                    u"a remembered session at the next start, from the secret store (%1):"_s.arg(
                            label));
            report.line(u"Session, stored access token"_s, restored);
            report.floor(u"TCP, CONNECT, TLS 1.3, the profile"_s, 4);
        }
    }
#endif
    return 0;
}

#include "bench_latency.moc"
