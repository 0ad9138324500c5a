// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The rules of the resend, against an HTTP/2 server that refuses streams,
// retires its connection or answers late or never (h2server.py), reached
// through the local service's CONNECT proxy as the real API host would be:
// a request that the server did not process goes once more, with the token
// it was first sent with, and only while that token is current; every
// request ends, answered or failed.

#include <HVAuthentication/authenticationstate.h>

#include "externalserver.h"
#include "identityprovider.h"
#include "outboundguard.h"

#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Hv::AuthenticationState;
using Hv::Local::analyticsPath;
using Hv::Local::IdentityProvider;
using Hv::Local::profilePath;

namespace {

// One request as the server saw it: "h2" or "http/1.1", the path, the token.
struct SeenRequest
{
    QByteArray protocol;
    QByteArray path;
    QByteArray token;
    friend bool operator==(const SeenRequest &a, const SeenRequest &b)
    {
        return a.protocol == b.protocol && a.path == b.path && a.token == b.token;
    }
};

QDebug operator<<(QDebug debug, const SeenRequest &request)
{
    return debug.noquote() << request.protocol << request.path << request.token;
}

// The warning for a request whose transfer timeout ran out: Qt 6.8 reports
// the timeout as a cancellation, later versions by name.
QRegularExpression timedOut(const char *failurePrefix)
{
    return QRegularExpression(u'^' + QRegularExpression::escape(QLatin1StringView(failurePrefix))
                              + "QNetworkReply::(OperationCanceledError|TimeoutError)$"_L1);
}

class H2Server
{
public:
    ~H2Server()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
        }
    }

    enum class Protocols { Http2AndHttp1, Http1Only };

    // handshakes: how many connections get a TLS handshake; -1: all.
    bool start(const QString &mode, Protocols protocols = Protocols::Http2AndHttp1,
               int handshakes = -1)
    {
        if (!m_files.writeApiHostCertificate())
            return false;
        QStringList arguments = { QStringLiteral(HV_H2SERVER),
                                  u"--certificate"_s,
                                  m_files.path(u"server.pem"_s),
                                  u"--key"_s,
                                  m_files.path(u"server.key"_s),
                                  u"--mode"_s,
                                  mode };
        if (protocols == Protocols::Http1Only)
            arguments.append(u"--no-http2"_s);
        if (handshakes >= 0)
            arguments << u"--handshakes"_s << QString::number(handshakes);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(HV_PYTHON), arguments);
        if (!m_process.waitForStarted() || !m_process.waitForReadyRead(10000))
            return false;
        const QByteArray first = m_process.readLine().trimmed();
        if (!first.startsWith("listening "))
            return false;
        m_port = first.sliced(10).toUShort();
        return m_port != 0;
    }

    quint16 port() const { return m_port; }

    QList<SeenRequest> requests()
    {
        m_output += m_process.readAllStandardOutput();
        QList<SeenRequest> seen;
        for (const QByteArray &line : m_output.split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() == 3)
                seen.append({ fields.at(0), fields.at(1), fields.at(2) });
        }
        return seen;
    }

    int connections()
    {
        requests();
        return int(m_output.count("accepted "));
    }

    QList<SeenRequest> requestsWith(const QByteArray &token)
    {
        QList<SeenRequest> seen = requests();
        seen.removeIf([&token](const SeenRequest &request) { return request.token != token; });
        return seen;
    }

private:
    HvTest::ServerFiles m_files;
    QProcess m_process;
    QByteArray m_output;
    quint16 m_port = 0;
};

} // namespace

class tst_Resend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init() { HvTest::failOnWarningsButRetiredSocketRead(); }
    void cleanup();

    void refusedRequestGoesOnceMore_data();
    void refusedRequestGoesOnceMore();
    void tokenReplacedBeforeTheResend();
    void retiringConnection();
    void answerBegunThenRefusedIsNotResent_data();
    void answerBegunThenRefusedIsNotResent();
    void resendLostTooFails();
    void requestLostOnRetiringConnectionGoesOnceMore();
    void unansweredRequestFails_data();
    void unansweredRequestFails();
    void slowAnswerCompletes_data();
    void slowAnswerCompletes();

private:
    bool startServer(const QString &mode,
                     H2Server::Protocols protocols = H2Server::Protocols::Http2AndHttp1,
                     int handshakes = -1);

    IdentityProvider m_proxy;
    std::unique_ptr<H2Server> m_server;
};

void tst_Resend::initTestCase()
{
    // The proxy only tunnels: the API host leads to the server under test.
    QVERIFY(m_proxy.start());
    // Qt's own diagnostics of refused streams; what the library does about
    // them is what these tests look at.
    QLoggingCategory::setFilterRules(u"qt.network.http2*.warning=false"_s);
}

void tst_Resend::cleanup()
{
    QVERIFY(HvTest::signOutAndForgetConnections());
    m_server.reset();
    AuthenticationState::get()->d_func()->transferTimeout = QNetworkRequest::DefaultTransferTimeout;
}

bool tst_Resend::startServer(const QString &mode, H2Server::Protocols protocols, int handshakes)
{
    m_server = std::make_unique<H2Server>();
    if (!m_server->start(mode, protocols, handshakes))
        return false;
    m_proxy.routeHost(IdentityProvider::apiHostName(), m_server->port());
    m_proxy.configureClient();
    return true;
}

void tst_Resend::refusedRequestGoesOnceMore_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("RST_STREAM with REFUSED_STREAM on every stream") << u"refuse"_s;
    QTest::newRow("GOAWAY before any stream") << u"goaway"_s;
}

void tst_Resend::refusedRequestGoesOnceMore()
{
    QFETCH(QString, mode);
    QVERIFY(startServer(mode));

    AuthenticationState *state = AuthenticationState::get();
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"ada"_s);
    QVERIFY(HvTest::settle());
    QCOMPARE(state->userId(), u"ada"_s);
    QCOMPARE(state->analyticsId(), u"an-ada"_s);

    // Refused over HTTP/2, then once more on a connection of its own, and no
    // more. A request that GOAWAY overtook never reached the server at all.
    for (const QByteArray &path : { profilePath, analyticsPath }) {
        QList<SeenRequest> seen = m_server->requests();
        seen.removeIf([&path](const SeenRequest &request) { return request.path != path; });
        const SeenRequest resent{ "http/1.1", path, "ada" };
        QCOMPARE(seen.count(resent), 1);
        QVERIFY2(seen.size() <= 2, qPrintable(QDebug::toString(seen)));
        QCOMPARE(seen.constLast(), resent);
    }
}

void tst_Resend::tokenReplacedBeforeTheResend()
{
    QVERIFY(startServer(u"refuse"_s));

    // The next account signs in after the first refusal has posted its
    // resend, and before the resend goes. The manager announces a reply just
    // before the state's own handler sees it, so a sign-in posted from there
    // comes between the two.
    AuthenticationState *state = AuthenticationState::get();
    QObject receiver;
    connect(&state->d_func()->networkAccessManager, &QNetworkAccessManager::finished, &receiver,
            [state, &receiver] {
                receiver.disconnect();
                QMetaObject::invokeMethod(
                        state, [state] { state->setAccessToken(u"grace"_s); },
                        Qt::QueuedConnection);
            });
    // Each of the first account's requests reports itself once, as stale.
    QTest::ignoreMessage(QtWarningMsg,
                         "Failed to retrieve user profile information, reply error: "
                         "QNetworkReply::ProtocolFailure");
    QTest::ignoreMessage(QtWarningMsg,
                         "Failed to retrieve analytics Id, reply error: "
                         "QNetworkReply::ProtocolFailure");
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"ada"_s);
    QVERIFY(HvTest::settle());

    QCOMPARE(state->userId(), u"grace"_s);
    QCOMPARE(state->analyticsId(), u"an-grace"_s);
    // Nothing went again for the replaced token, and nothing went twice
    // with the current one.
    const QList<SeenRequest> first = m_server->requestsWith("ada");
    QCOMPARE(first.size(), 2);
    for (const SeenRequest &request : first)
        QCOMPARE(request.protocol, "h2"_ba);
    const QList<SeenRequest> second = m_server->requestsWith("grace");
    for (const QByteArray &path : { profilePath, analyticsPath }) {
        QCOMPARE(second.count({ "h2", path, "grace" }), 1);
        QCOMPARE(second.count({ "http/1.1", path, "grace" }), 1);
    }
    QCOMPARE(second.size(), 4);
}

void tst_Resend::retiringConnection()
{
    // GOAWAY on every third stream, whose answer comes 50 ms later: the
    // fourth stream is refused, and its resend comes while the connection
    // is still being retired. No sign-in starts on a retired connection: a
    // request that Qt places on one in the moment between its last answer
    // and the server's close is lost as well, and only the resend is the
    // library's to place.
    QVERIFY(startServer(u"retire:3:50"_s));

    AuthenticationState *state = AuthenticationState::get();
    state->setAccessTokenType(u"Bearer"_s);
    for (int i = 0; i < 40; ++i) {
        const QString account = u"account-%1"_s.arg(i);
        state->setAccessToken(account);
        const bool answered = HvTest::waitForReplies(
                [&] {
                    return state->userId() == account && state->analyticsId() == "an-"_L1 + account
                            && HvTest::unansweredRequests() == 0;
                },
                10s);
        QVERIFY2(answered,
                 qPrintable(u"%1: %2 requests unanswered"_s.arg(account).arg(
                         HvTest::unansweredRequests())));
        // Every second sign-in ends on a connection that the server retired.
        if (i % 2 == 1)
            state->d_func()->networkAccessManager.clearConnectionCache();
    }
    const QList<SeenRequest> seen = m_server->requests();
    QVERIFY2(std::any_of(seen.cbegin(), seen.cend(),
                         [](const SeenRequest &request) { return request.protocol == "http/1.1"; }),
             "no request was refused: the scenario did not happen");
}

void tst_Resend::answerBegunThenRefusedIsNotResent_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("profileHeaders");
    QTest::addColumn<QByteArray>("analyticsHeaders");

    QTest::newRow("HEADERS with the answer's fields")
            << u"begin-refuse"_s
            << "\n\tReply header: content-type application/json"
               "\n\tReply header: content-length 41"_ba
            << "\n\tReply header: content-type application/json"
               "\n\tReply header: content-length 25"_ba;
    // The status alone says as much.
    QTest::newRow("HEADERS with nothing but :status")
            << u"begin-refuse-bare"_s << QByteArray() << QByteArray();
}

void tst_Resend::answerBegunThenRefusedIsNotResent()
{
    // The answer's HEADERS came before the refusal: the server had begun to
    // process the request, so it is not the library's to send again.
    QFETCH(QString, mode);
    QFETCH(QByteArray, profileHeaders);
    QFETCH(QByteArray, analyticsHeaders);
    QVERIFY(startServer(mode));
    AuthenticationState *state = AuthenticationState::get();
#if QT_VERSION >= QT_VERSION_CHECK(6, 11, 0)
    // Qt 6.11 drops the headers of a stream that is reset, so the refusal
    // reads as one of a stream the server did not process, which RFC 9113,
    // section 8.7, says REFUSED_STREAM means: it goes once more.
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"ada"_s);
    QVERIFY(HvTest::settle());
    QCOMPARE(state->userId(), u"ada"_s);
    const QList<SeenRequest> seen = m_server->requests();
    QCOMPARE(seen.size(), 4);
    for (const QByteArray &path : { profilePath, analyticsPath }) {
        QCOMPARE(seen.count({ "h2", path, "ada" }), 1);
        QCOMPARE(seen.count({ "http/1.1", path, "ada" }), 1);
    }
#else
    // The headers of the answers that began: {"userId": "ada", ...}.
    const QByteArray profileWarning = "Failed to retrieve user profile information, reply error: "
                                      "QNetworkReply::ProtocolFailure"
            + profileHeaders;
    const QByteArray analyticsWarning = "Failed to retrieve analytics Id, reply error: "
                                        "QNetworkReply::ProtocolFailure"
            + analyticsHeaders;
    QTest::ignoreMessage(QtWarningMsg, profileWarning.constData());
    QTest::ignoreMessage(QtWarningMsg, analyticsWarning.constData());
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"ada"_s);
    QVERIFY(HvTest::settle());

    QCOMPARE(state->userId(), QString());
    const QList<SeenRequest> seen = m_server->requests();
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.count({ "h2", profilePath, "ada" }), 1);
    QCOMPARE(seen.count({ "h2", analyticsPath, "ada" }), 1);
#endif
}

void tst_Resend::resendLostTooFails()
{
    // Every stream is refused, and the server then stops responding: the
    // connection of the resend never gets its handshake. The resend ends at
    // its own transfer timeout, still unsent, and is not sent a third time.
    QVERIFY(startServer(u"refuse"_s, H2Server::Protocols::Http2AndHttp1, 1));
    AuthenticationState *state = AuthenticationState::get();
    state->d_func()->transferTimeout = 1s;
    QTest::ignoreMessage(QtWarningMsg,
                         timedOut("Failed to retrieve user profile information, reply error: "));
    QTest::ignoreMessage(QtWarningMsg, timedOut("Failed to retrieve analytics Id, reply error: "));
    QSignalSpy userInfoChanged(state, &AuthenticationState::userInfoChanged);
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"ada"_s);
    QTRY_COMPARE_WITH_TIMEOUT(userInfoChanged.size(), 1, 10s);
    QTRY_COMPARE(state->analyticsId(), QString());
    const int connections = m_server->connections();
    QVERIFY(HvTest::settle());
    // Only the first attempts reached the server; the resends never left.
    const QList<SeenRequest> seen = m_server->requests();
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.count({ "h2", profilePath, "ada" }), 1);
    QCOMPARE(seen.count({ "h2", analyticsPath, "ada" }), 1);
    QCOMPARE(m_server->connections(), connections);
}

void tst_Resend::requestLostOnRetiringConnectionGoesOnceMore()
{
    // The server retires the connection at ada's second request and answers
    // it a second later. Grace signs in meanwhile: Qt places her requests on
    // the retiring connection, where it loses them without a word. Their
    // transfer timeout ends them, unsent, and each goes once more.
    QVERIFY(startServer(u"retire:2:1000"_s));
    AuthenticationState *state = AuthenticationState::get();
    state->d_func()->transferTimeout = 2s;

    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"ada"_s);
    QTRY_COMPARE(m_server->requestsWith("ada").size(), 2);
    // The GOAWAY, sent with the second request's arrival, reaches Qt.
    QTest::qWait(100);
    state->setAccessToken(u"grace"_s);

    QTRY_COMPARE_WITH_TIMEOUT(state->userId(), u"grace"_s, 10s);
    QTRY_COMPARE(state->analyticsId(), u"an-grace"_s);
    QVERIFY(HvTest::settle());
    const QList<SeenRequest> seen = m_server->requestsWith("grace");
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.count({ "http/1.1", profilePath, "grace" }), 1);
    QCOMPARE(seen.count({ "http/1.1", analyticsPath, "grace" }), 1);
}

void tst_Resend::unansweredRequestFails_data()
{
    QTest::addColumn<H2Server::Protocols>("protocols");
    QTest::newRow("HTTP/2") << H2Server::Protocols::Http2AndHttp1;
    QTest::newRow("HTTP/1.1") << H2Server::Protocols::Http1Only;
}

void tst_Resend::unansweredRequestFails()
{
    // Ada's requests are answered; grace's reach the server, which never
    // answers them. They were sent, so they fail and are not sent again.
    QFETCH(H2Server::Protocols, protocols);
    QVERIFY(startServer(u"silent:2"_s, protocols));
    AuthenticationState *state = AuthenticationState::get();
    state->d_func()->transferTimeout = 1s;

    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"ada"_s);
    QTRY_COMPARE(state->analyticsId(), u"an-ada"_s);
    QTRY_COMPARE(state->userId(), u"ada"_s);

    QTest::ignoreMessage(QtWarningMsg,
                         timedOut("Failed to retrieve user profile information, reply error: "));
    QTest::ignoreMessage(QtWarningMsg, timedOut("Failed to retrieve analytics Id, reply error: "));
    QSignalSpy userInfoChanged(state, &AuthenticationState::userInfoChanged);
    state->setAccessToken(u"grace"_s);
    QTRY_COMPARE_WITH_TIMEOUT(userInfoChanged.size(), 1, 10s);
    QCOMPARE(state->userId(), QString());
    QTRY_COMPARE(state->analyticsId(), QString());
    QVERIFY(HvTest::settle());
    QCOMPARE(m_server->requestsWith("grace").size(), 2);
}

void tst_Resend::slowAnswerCompletes_data()
{
    unansweredRequestFails_data();
}

void tst_Resend::slowAnswerCompletes()
{
    // Each answer takes 1.6 s, in pieces 400 ms apart: longer than the
    // timeout as a whole, and shorter between any two pieces.
    QFETCH(H2Server::Protocols, protocols);
    QVERIFY(startServer(u"trickle:400"_s, protocols));
    AuthenticationState *state = AuthenticationState::get();
    state->d_func()->transferTimeout = 1s;

    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"ada"_s);
    QVERIFY(HvTest::settle());
    QCOMPARE(state->userId(), u"ada"_s);
    QCOMPARE(state->analyticsId(), u"an-ada"_s);
}

HV_TEST_GUILESS_MAIN(tst_Resend)

#include "tst_resend.moc"
