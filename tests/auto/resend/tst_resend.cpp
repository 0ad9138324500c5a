// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The rules of the resend, against an HTTP/2 server that refuses streams or
// retires its connection (h2server.py), reached through the local service's
// CONNECT proxy as the real API host would be: a request that the server did
// not process goes once more, with the token it was first sent with, and
// only while that token is current.

#include <HVAuthentication/authenticationstate.h>

#include "externalserver.h"
#include "identityprovider.h"
#include "outboundguard.h"

#include <QtCore/qprocess.h>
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

    bool start(const QString &mode)
    {
        if (!m_files.writeApiHostCertificate())
            return false;
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(HV_PYTHON),
                        { QStringLiteral(HV_H2SERVER), u"--certificate"_s,
                          m_files.path(u"server.pem"_s), u"--key"_s, m_files.path(u"server.key"_s),
                          u"--mode"_s, mode });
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

private:
    bool startServer(const QString &mode);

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
}

bool tst_Resend::startServer(const QString &mode)
{
    m_server = std::make_unique<H2Server>();
    if (!m_server->start(mode))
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

HV_TEST_GUILESS_MAIN(tst_Resend)

#include "tst_resend.moc"
