// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The library against a production web server: nginx from the distribution,
// on loopback with a certificate from the test CA, reached through the local
// service's CONNECT proxy as the real API host would be.

#include <HVAuthentication/authenticationstate.h>

#include "externalserver.h"
#include "identityprovider.h"
#include "outboundguard.h"

#include <QtCore/qfile.h>
#include <QtCore/qprocess.h>
#include <QtCore/qscopeguard.h>
#include <QtNetwork/qnetworkcookiejar.h>
#include <QtNetwork/qtcpserver.h>
#include <QtNetwork/qtcpsocket.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <utility>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Hv::AuthenticationState;
using Hv::Local::analyticsPath;
using Hv::Local::IdentityProvider;
using Hv::Local::profilePath;

namespace {

struct NginxSettings
{
    bool http2 = true;
    int keepaliveRequests = 1000;
    int maxConcurrentStreams = 128;
};

// One line of the access log.
struct LoggedRequest
{
    int connection = 0;
    QByteArray path;
    QByteArray account;
    QByteArray cookie;
    int status = 0;
};

// nginx with a configuration of its own in a temporary directory. Every
// answer carries the account of its bearer token, and sets a session cookie;
// an account whose name begins with "fail-profile" gets 500 for its profile,
// one that begins with "revoked" 401 with a bearer challenge.
class Nginx
{
public:
    ~Nginx()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            m_process.waitForFinished(10000);
        }
    }

    bool start(const NginxSettings &settings)
    {
        if (!m_files.writeApiHostCertificate())
            return false;
        // The free port picked may be taken by another process before nginx
        // binds it: then another one is picked.
        QByteArray output;
        for (int attempt = 0; attempt < 5; ++attempt) {
            {
                QTcpServer probe;
                if (!probe.listen(QHostAddress::LocalHost, 0))
                    return false;
                m_port = probe.serverPort();
            }
            if (startOnPort(settings))
                return true;
            output = m_process.readAll();
            if (!errorLog().contains("Address already in use"))
                break;
        }
        qWarning().noquote() << "nginx did not start:" << output << errorLog();
        return false;
    }

    bool startOnPort(const NginxSettings &settings)
    {
        const QString binary = QStringLiteral(HV_NGINX);
        const QString dir = m_files.path();
        const QByteArray config = QStringLiteral(R"(daemon off;
master_process off;
pid %1/nginx.pid;
error_log %1/error.log warn;
events { worker_connections 256; }
http {
    client_body_temp_path %1/body;
    proxy_temp_path %1/proxy;
    fastcgi_temp_path %1/fastcgi;
    uwsgi_temp_path %1/uwsgi;
    scgi_temp_path %1/scgi;
    log_format hv '$connection $uri $account "$http_cookie" $status';
    access_log %1/access.log hv;
    map $http_authorization $account { "~^Bearer (?<token>.+)$" $token; default ""; }
    default_type application/json;
    gzip on;
    gzip_types application/json;
    gzip_min_length 0;
    server {
        listen 127.0.0.1:%2 ssl;
        http2 %3;
        http2_max_concurrent_streams %6;
        keepalive_requests %4;
        server_name %5;
        ssl_certificate %1/server.pem;
        ssl_certificate_key %1/server.key;
        add_header Set-Cookie "session=s3cr3t-$account; Path=/; Secure; HttpOnly" always;
        location = /userprofile/v1/users/@me {
            if ($account ~ "^fail-profile") { return 500 '{"error":"server_error"}'; }
            if ($account ~ "^revoked") {
                add_header WWW-Authenticate 'Bearer error="invalid_token"' always;
                return 401 '{"error":"invalid_token"}';
            }
            return 200 '{"userId":"$account","lastName":"Lovelace"}';
        }
        location = /identity/v1/users/@me/analytics {
            return 200 '{"analyticsId":"an-$account"}';
        }
        location / { return 404 '{}'; }
    }
}
)")
                                          .arg(dir)
                                          .arg(m_port)
                                          .arg(settings.http2 ? u"on"_s : u"off"_s)
                                          .arg(settings.keepaliveRequests)
                                          .arg(QString::fromLatin1(IdentityProvider::apiHostName()))
                                          .arg(settings.maxConcurrentStreams)
                                          .toUtf8();
        if (!m_files.write(u"nginx.conf"_s, config))
            return false;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(
                binary,
                { u"-p"_s, dir, u"-c"_s, dir + "/nginx.conf"_L1, u"-e"_s, dir + "/error.log"_L1 });
        if (!m_process.waitForStarted())
            return false;
        // Ready once it accepts connections, its own: nginx writes its pid
        // file once it has bound its port.
        for (int attempt = 0; attempt < 100; ++attempt) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(100) && QFile::exists(dir + "/nginx.pid"_L1))
                return true;
            if (m_process.state() == QProcess::NotRunning)
                break;
            QTest::qWait(50);
        }
        m_process.kill();
        m_process.waitForFinished();
        return false;
    }

    quint16 port() const { return m_port; }

    QList<LoggedRequest> accessLog() const
    {
        QList<LoggedRequest> requests;
        QFile file(m_files.path(u"access.log"_s));
        if (!file.open(QIODevice::ReadOnly))
            return requests;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 5)
                continue;
            requests.append({ fields.at(0).toInt(), fields.at(1), fields.at(2),
                              fields.at(3).sliced(1).chopped(1), fields.at(4).toInt() });
        }
        return requests;
    }

    QByteArray errorLog() const
    {
        QFile file(m_files.path(u"error.log"_s));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    HvTest::ServerFiles m_files;
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace

Q_DECLARE_METATYPE(NginxSettings)

class tst_WebServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void retiredConnections_data();
    void retiredConnections();
    void processedFailureIsNotRetried();
    void challengeAsQtReportsIt_data();
    void challengeAsQtReportsIt();
    void cookiesNeverTravel_data();
    void cookiesNeverTravel();
    void oneConnectionOverHttp2();

private:
    bool startNginx(const NginxSettings &settings);
    void signIn(const QString &account);

    IdentityProvider m_proxy;
    std::unique_ptr<Nginx> m_nginx;
};

void tst_WebServer::initTestCase()
{
    // The proxy only tunnels: the API host leads to nginx.
    QVERIFY(m_proxy.start());
    // Qt's own HTTP/2 diagnostics of a retired connection; what the library
    // does about it is what these tests look at.
    QLoggingCategory::setFilterRules(u"qt.network.http2*.warning=false"_s);
}

void tst_WebServer::init()
{
    HvTest::failOnWarningsButRetiredSocketRead();
}

void tst_WebServer::cleanup()
{
    QVERIFY(HvTest::signOutAndForgetConnections());
    m_nginx.reset();
}

bool tst_WebServer::startNginx(const NginxSettings &settings)
{
    m_nginx = std::make_unique<Nginx>();
    if (!m_nginx->start(settings))
        return false;
    m_proxy.routeHost(IdentityProvider::apiHostName(), m_nginx->port());
    m_proxy.configureClient();
    return true;
}

// Signs in and waits until both answers of this account have arrived. A
// request that never ends fails the test once a generous bound has passed.
void tst_WebServer::signIn(const QString &account)
{
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(account);
    const QString analyticsId = "an-"_L1 + account;
    const bool answered = HvTest::waitForReplies(
            [&] {
                return state->userId() == account && state->analyticsId() == analyticsId
                        && HvTest::unansweredRequests() == 0;
            },
            30s);
    QVERIFY2(answered,
             qPrintable(u"%1: %2 requests unanswered, user id \"%3\", analytics id \"%4\""_s
                                .arg(account)
                                .arg(HvTest::unansweredRequests())
                                .arg(state->userId(), state->analyticsId())));
    QCOMPARE(state->lastName(), u"Lovelace"_s);
}

void tst_WebServer::retiredConnections_data()
{
    QTest::addColumn<NginxSettings>("settings");
    QTest::addColumn<int>("signIns");

    // GOAWAY after every third stream: every other sign-in is split by one,
    // and a request may come while the connection is being retired.
    QTest::newRow("HTTP/2, 128 streams, GOAWAY after 3 requests")
            << NginxSettings{ true, 3, 128 } << 1000;
    // The second request of a sign-in waits for the first one's stream.
    QTest::newRow("HTTP/2, 1 stream, GOAWAY after 3 requests")
            << NginxSettings{ true, 3, 1 } << 1000;
    QTest::newRow("HTTP/1.1, a new connection after 3 requests")
            << NginxSettings{ false, 3 } << 200;
}

void tst_WebServer::retiredConnections()
{
    QFETCH(NginxSettings, settings);
    QFETCH(int, signIns);
    QVERIFY(startNginx(settings));

    // The replies that the server did not process, and that went again.
    AuthenticationState *state = AuthenticationState::get();
    // Qt 6.8 may place a request on a connection whose GOAWAY it has read
    // and fail it unheard; such a request goes again once its transfer
    // timeout has run out. A short one keeps that within the wait for an
    // account's answers.
    const auto transferTimeout = std::exchange(state->d_func()->transferTimeout, 10s);
    const auto restoreTimeout = qScopeGuard(
            [state, transferTimeout] { state->d_func()->transferTimeout = transferTimeout; });
    QList<QByteArray> resent;
    QObject receiver;
    connect(&state->d_func()->networkAccessManager, &QNetworkAccessManager::finished, &receiver,
            [&resent](QNetworkReply *reply) {
                if (reply->error() != QNetworkReply::NoError)
                    resent.append(reply->request().rawHeader("Authorization").sliced(7) + ' '
                                  + reply->url().path().toLatin1());
            });

    for (int i = 0; i < signIns; ++i) {
        signIn(u"account-%1"_s.arg(i));
        if (QTest::currentTestFailed())
            return;
    }

    // Each request reached nginx exactly once, a resent one included, and
    // no connection carried more than nginx allows. nginx writes a request's
    // log line once it has answered.
    QTRY_VERIFY(m_nginx->accessLog().size() >= 2 * signIns);
    QHash<QByteArray, int> processed;
    QHash<int, int> perConnection;
    for (const LoggedRequest &request : m_nginx->accessLog()) {
        QCOMPARE(request.status, 200);
        ++processed[request.account + ' ' + request.path];
        ++perConnection[request.connection];
    }
    QCOMPARE(processed.size(), 2 * signIns);
    for (auto it = processed.cbegin(); it != processed.cend(); ++it)
        QVERIFY2(it.value() == 1, it.key().constData());
    for (int requests : std::as_const(perConnection))
        QVERIFY(requests <= settings.keepaliveRequests);
    for (const QByteArray &request : std::as_const(resent))
        QVERIFY2(processed.value(request) == 1, request.constData());
    if (settings.http2)
        QVERIFY2(!resent.isEmpty(), "no request was refused: the scenario did not happen");
    qInfo("%lld of %d requests were sent again", qlonglong(resent.size()), 2 * signIns);
}

void tst_WebServer::processedFailureIsNotRetried()
{
    QVERIFY(startNginx(NginxSettings{ true, 3 }));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(u"^Failed to retrieve user profile information, reply "
                                            "error: QNetworkReply::InternalServerError\n"_s));
    AuthenticationState *state = AuthenticationState::get();
    QSignalSpy userInfoChanged(state, &AuthenticationState::userInfoChanged);
    QSignalSpy finished(&state->d_func()->networkAccessManager, &QNetworkAccessManager::finished);
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"fail-profile-1"_s);
    // Until a resend, had one been posted, would have been answered too.
    QVERIFY(HvTest::settle());
    QCOMPARE(finished.size(), 2);
    QCOMPARE(userInfoChanged.size(), 1);
    QCOMPARE(state->userId(), QString());
    QCOMPARE(state->analyticsId(), u"an-fail-profile-1"_s);

    // nginx writes its log line once it has answered.
    QTRY_COMPARE(m_nginx->accessLog().size(), 2);
    const QList<LoggedRequest> log = m_nginx->accessLog();
    QCOMPARE(std::count_if(log.cbegin(), log.cend(),
                           [](const LoggedRequest &request) { return request.status == 500; }),
             1);
}

namespace {

QString capturedWarning;
QtMessageHandler chainedHandler = nullptr;

void addProtocolRows()
{
    QTest::addColumn<bool>("http2");
    QTest::newRow("HTTP/2") << true;
    QTest::newRow("HTTP/1.1") << false;
}

void captureWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && qstrcmp(context.category, "hv.auth") == 0)
        capturedWarning = message;
    chainedHandler(type, context, message);
}

} // namespace

void tst_WebServer::challengeAsQtReportsIt_data()
{
    addProtocolRows();
}

// The warning for a 401 lists the headers exactly as Qt reports them; over
// HTTP/2, Qt 6.8 gives each of nginx's values twice, joined with ", ".
void tst_WebServer::challengeAsQtReportsIt()
{
    QFETCH(bool, http2);
    QVERIFY(startNginx(NginxSettings{ http2, 1000 }));

    AuthenticationState *state = AuthenticationState::get();
    QByteArray reported;
    QObject receiver;
    connect(&state->d_func()->networkAccessManager, &QNetworkAccessManager::finished, &receiver,
            [&reported](QNetworkReply *reply) {
                if (reply->error() == QNetworkReply::NoError)
                    return;
                for (const auto &[name, value] : reply->rawHeaderPairs())
                    reported += "\n\tReply header: " + name + ' ' + value;
            });
    QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(u"^Failed to retrieve user profile information, reply "
                               "error: QNetworkReply::AuthenticationRequiredError\n"_s));
    capturedWarning.clear();
    chainedHandler = qInstallMessageHandler(captureWarning);
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"revoked-1"_s);
    const bool settled = HvTest::settle();
    qInstallMessageHandler(chainedHandler);
    QVERIFY(settled);

    QCOMPARE(capturedWarning,
             "Failed to retrieve user profile information, reply error: "
             "QNetworkReply::AuthenticationRequiredError"_L1
                     + QString::fromUtf8(reported));
    QVERIFY(reported.contains("www-authenticate Bearer error=\"invalid_token\""));
    qInfo("Qt reports: %s", reported.replace("\n\t", " | ").constData());
}

void tst_WebServer::cookiesNeverTravel_data()
{
    addProtocolRows();
}

void tst_WebServer::cookiesNeverTravel()
{
    QFETCH(bool, http2);
    QVERIFY(startNginx(NginxSettings{ http2, 1000 }));

    // Every answer sets a session cookie; switch accounts and come back.
    for (const QString &account : { u"first-account"_s, u"second-account"_s, u"first-account"_s })
        signIn(account);

    // nginx writes a request's log line after its answer has gone, so the
    // last line may come after the client has read the last answer.
    QTRY_COMPARE(m_nginx->accessLog().size(), 6);
    for (const LoggedRequest &request : m_nginx->accessLog())
        QCOMPARE(request.cookie, "-"_ba);
    QNetworkAccessManager &manager = AuthenticationState::get()->d_func()->networkAccessManager;
    QCOMPARE(manager.cookieJar()
                     ->cookiesForUrl(QUrl("https://"_L1
                                          + QLatin1StringView(IdentityProvider::apiHostName())
                                          + "/"_L1))
                     .size(),
             0);
}

// A new state's first sign-in sends both requests on one connection, as
// RFC 9113, section 9.1, asks of a client; the next sign-in stays on it.
void tst_WebServer::oneConnectionOverHttp2()
{
    QVERIFY(startNginx(NginxSettings{ true, 1000 }));
    delete AuthenticationState::get();

    signIn(u"first-account"_s);
    signIn(u"second-account"_s);
    QTRY_COMPARE(m_nginx->accessLog().size(), 4);
    const QList<LoggedRequest> log = m_nginx->accessLog();
    for (const LoggedRequest &request : log)
        QCOMPARE(request.connection, log.constFirst().connection);
}

HV_TEST_GUILESS_MAIN(tst_WebServer)

#include "tst_webserver.moc"
