// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// hv-identity-service as a person runs it: its options, what it prints, and
// what it serves for them.

#include "codegrant.h"
#include "identityprovider.h"
#include "outboundguard.h"

#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qtemporarydir.h>
#include <QtCore/qurlquery.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qsslconfiguration.h>
#include <QtNetwork/qsslkey.h>
#include <QtNetwork/qsslserver.h>
#include <QtNetwork/qsslsocket.h>
#include <QtTest/qtest.h>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;
using Hv::Local::IdentityProvider;

namespace {

// Registered as the client app's redirect URI with --client, and repeated in each sign-in request
// and code exchange. Nothing here listens at it: the tests read the address from the redirect's
// Location header and do not follow it.
constexpr auto redirectUri = "http://127.0.0.1/app/callback";

// The sign-in forms below post this password as correct+horse, since a plus stands for a space in
// form encoding. The userId is what signInAndTheApi() looks for in the profile, so changes here
// have to be made there too.
const QByteArray usersJson = R"({"users": [
    {"userName": "ada", "password": "correct horse", "analyticsId": "an-ada",
     "profile": {"userId": "u-ada", "firstName": "Ada"}}]})";

// What a state directory holds, but the lock that a killed service leaves
// behind and the next start takes over.
QStringList keptFiles(const QString &stateDirectory)
{
    // QDir::System also lists links whose target is gone, so an entry that broke would still
    // count. The list comes sorted by name, which lets two calls be compared directly to see
    // whether a file came or went.
    QStringList files = QDir(stateDirectory).entryList(QDir::Files | QDir::System);
    files.removeOne(u"lock"_s);
    return files;
}

// An HTTP answer copied out of its QNetworkReply, which send() deletes before it returns. A status
// of 0 means that no HTTP answer came, through a timeout, a refused connection or a failed TLS
// handshake, so a comparison with a real status fails.
struct Reply
{
    int status = 0;
    QByteArray location;
    QByteArray body;
};

} // namespace

// Each test runs the built program as a child process, reads the ports and addresses it chose from
// its standard output, and talks to it over the network as a client would. start() collects that
// output in m_output, printedUrl() and printedProxyPort() pick addresses out of it, and send()
// makes each request. The sign-in endpoints are reached directly over HTTP, the API over HTTPS
// through the printed proxy. Tests that expect the program to refuse start it themselves and read
// its exit code and standard error.
class tst_IdentityService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test drops this setting at the end of each test function, so it is set again before each
    // one. It concerns warnings of the test process; what the service writes to its standard error
    // is read by the tests that care.
    void init() { QTest::failOnWarning(); }
    void cleanup();
    void signInAndTheApi_data();
    void signInAndTheApi();
    void upstream();
    void restartWithStateDirectory();
    void tokensThatExpiredWhileStopped();
    void unusableStateDirectory_data();
    void unusableStateDirectory();
    void unsafeStateDirectory_data();
    void unsafeStateDirectory();
    void oneServicePerStateDirectory();
    void tokensThatCannotBeSaved();
    void badOptions_data();
    void badOptions();

private:
    bool start(const QStringList &arguments);
    Reply send(const QNetworkRequest &request, const QByteArray &method = "GET",
               const QByteArray &body = {});

    QString writeUsersFile();
    // Ada signs in with the code grant at the sign-in page and the token
    // endpoint that the program printed; the token endpoint's answer.
    Reply signInWithCode(const QString &scope);
    // The code that Ada's sign-in at the sign-in page gives, or empty; and
    // the token endpoint's answer for it.
    QString codeFor(const QString &scope, const QString &verifier);
    Reply exchangeCode(const QString &code, const QString &verifier);
    Reply postForm(const QUrl &url, const QByteArray &body);
    // The identity API's profile for token, over HTTPS through the printed
    // proxy, trusting the CA in caFile.
    Reply profileWith(const QString &token, const QString &caFile);
    // The printed token endpoint's answer to a refresh with refreshToken.
    Reply refresh(const QString &refreshToken);
    QUrl printedUrl(QStringView label) const;
    quint16 printedProxyPort() const;
    // A sign-in service whose CA, ports and tokens are kept in a directory.
    static QStringList withStateDirectory(const QString &usersFile, const QString &caFile,
                                          const QString &stateDirectory);

    // Shared by all tests and data rows, as the test object lives for the whole run. Tests
    // therefore give their CA files and state directories names of their own, or a later one would
    // start on what an earlier one left.
    QTemporaryDir m_dir;
    // One process object serves for successive runs. It has to have finished before it is started
    // again, which is why each kill() below is followed by waitForFinished().
    QProcess m_service;
    // The standard output of the current run, added to piece by piece. It has to be cleared before
    // a restart: otherwise start() finds the old run's sign-in line and returns at once, and the
    // printed addresses are the old ones.
    QByteArray m_output;
    // Its proxy and redirect policy stay as the last request left them, from one test to the next.
    // Each helper that needs a certain proxy sets it before it sends.
    QNetworkAccessManager m_manager;
};

void tst_IdentityService::cleanup()
{
    // This runs after a failed test too, which may have left at any point with the service still
    // running. Waiting for the end lets the next test start the same QProcess.
    if (m_service.state() != QProcess::NotRunning) {
        m_service.kill();
        m_service.waitForFinished();
    }
    m_output.clear();
    // Takes back what tokensThatCannotBeSaved() sets, so that services of later tests start with
    // the usual signal handling.
    m_service.setChildProcessModifier({});
}

// Starts the program and waits for what it prints once it serves.
bool tst_IdentityService::start(const QStringList &arguments)
{
    // For runs that are expected to serve with a sign-in page: the line waited for below is the
    // sign-in's. False means that the program could not be started, ended early or did not print
    // it within ten seconds; the callers then show m_output as the reason.
    m_service.start(QStringLiteral(HV_IDENTITY_SERVICE), arguments);
    if (!m_service.waitForStarted())
        return false;
    return QTest::qWaitFor(
                   [this] {
                       // The output may arrive in several pieces, so it is gathered and searched
                       // as a whole. A program that has ended stops the wait at once rather than
                       // after ten seconds; as that satisfies the wait too, the line is looked for
                       // once more at the end.
                       m_output += m_service.readAllStandardOutput();
                       return m_output.contains("sign-in at ")
                               || m_service.state() == QProcess::NotRunning;
                   },
                   10000)
            && m_output.contains("sign-in at ");
}

Reply tst_IdentityService::send(const QNetworkRequest &request, const QByteArray &method,
                                const QByteArray &body)
{
    // Sending by method name lets one function serve GET and POST. The unique_ptr deletes the
    // reply on both ways out, and deleting one that is still running after the timeout aborts it.
    std::unique_ptr<QNetworkReply> reply(m_manager.sendCustomRequest(request, method, body));
    if (!QTest::qWaitFor([&reply] { return reply->isFinished(); }, 10000))
        return {};
    // Error answers are returned like others: the bodies of 400 and 503 are read by the tests, so
    // the reply's network error is not looked at here.
    return { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
             reply->rawHeader("Location"), reply->readAll() };
}

void tst_IdentityService::signInAndTheApi_data()
{
    QTest::addColumn<QString>("expiresIn");
    // Added at the end of the program's command line, after the options that the rows have in
    // common.
    QTest::addColumn<QStringList>("moreArguments");
    QTest::addColumn<int>("profileStatus");

    QTest::newRow("a token that lasts an hour") << u"3600"_s << QStringList() << 200;
    // Zero is a valid lifetime: the sign-in still succeeds and reports expires_in 0, while the API
    // already refuses the token with 401.
    QTest::newRow("a token that has expired at once") << u"0"_s << QStringList() << 401;
    // The argument is a path and a status joined by an equals sign. The token is good for an hour
    // in this row, so the 503 can come from the option alone.
    QTest::newRow("--fail on the profile")
            << u"3600"_s << QStringList{ u"--fail"_s, u"/userprofile/v1/users/@me=503"_s } << 503;
}

void tst_IdentityService::signInAndTheApi()
{
    QFETCH(QString, expiresIn);
    QFETCH(QStringList, moreArguments);
    QFETCH(int, profileStatus);

    const QString usersFile = writeUsersFile();
    QVERIFY(!usersFile.isEmpty());
    const QString caFile = m_dir.filePath(u"ca.pem"_s);
    // Port 0 has the system choose a free port, so that test runs side by side do not collide; the
    // real one is read from the output afterwards. The sign-in host is a made-up name that the
    // HTTPS requests at the end reach through the proxy.
    QVERIFY2(start(QStringList{ u"--users"_s, usersFile, u"--client"_s,
                                "app="_L1 + QLatin1StringView(redirectUri), u"--expires-in"_s,
                                expiresIn, u"--sign-in-port"_s, u"0"_s, u"--ca-certificate"_s,
                                caFile, u"--sign-in-host"_s, u"signin.identity-test.example"_s }
                   + moreArguments),
             m_output.constData());

    static const QRegularExpression proxyLine(uR"(proxy 127\.0\.0\.1:(\d+), CA certificate )"_s);
    static const QRegularExpression signInLine(u"sign-in at (\\S+)"_s);
    const QString output = QString::fromUtf8(m_output);
    // Without a match the captured text is empty, which gives port 0 and an invalid URL. Both are
    // ruled out below before a request is made with them.
    const quint16 proxyPort = proxyLine.match(output).captured(1).toUShort();
    const QUrl signIn(signInLine.match(output).captured(1));
    QVERIFY2(proxyPort != 0 && signIn.isValid(), m_output.constData());

    // The sign-in page, on plain HTTP and reached directly.
    m_manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // The redirect leads to redirectUri, where nothing answers. Left unfollowed, the 302 and its
    // Location header stay readable, and the token is in that header.
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QUrl authorize = signIn;
    authorize.setQuery(
            u"response_type=token&client_id=app&state=s1&redirect_uri="_s
            + QString::fromLatin1(QUrl::toPercentEncoding(QLatin1StringView(redirectUri))));
    const Reply page = send(QNetworkRequest(authorize));
    QCOMPARE(page.status, 200);
    // The page carries a handle for this sign-in request, which the form has to send back. The raw
    // string has the delimiter re because the pattern itself contains a parenthesis followed by a
    // quote, which would end a plain one.
    static const QRegularExpression handle(uR"re(name="request" value="([^"]+)")re"_s);
    const QByteArray requestId = handle.match(QString::fromUtf8(page.body)).captured(1).toLatin1();
    QNetworkRequest form(signIn);
    form.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded"_ba);
    const Reply redirect
            = send(form, "POST",
                   "request=" + requestId + "&action=signin&username=ada&password=correct+horse");
    QCOMPARE(redirect.status, 302);
    // With response_type=token the answer comes in the redirect's fragment, where the code grant
    // puts its code in the query. The fragment has the form of a query, so QUrlQuery can take it
    // apart.
    const QUrlQuery fragment(QUrl(QString::fromUtf8(redirect.location)).fragment());
    QCOMPARE(fragment.queryItemValue(u"expires_in"_s), expiresIn);
    // Fully decoded, because the token goes into an Authorization header below, where
    // percent-encoding would be taken as part of it.
    const QString token = fragment.queryItemValue(u"access_token"_s, QUrl::FullyDecoded);
    QVERIFY(!token.isEmpty());

    // The code grant's token lasts as long.
    const Reply tokenAnswer = signInWithCode(u"profile"_s);
    QCOMPARE(tokenAnswer.status, 200);
    QCOMPARE(QJsonDocument::fromJson(tokenAnswer.body).object().value(u"expires_in"_s).toInt(),
             expiresIn.toInt());

    // Every endpoint is printed, on the sign-in page's host and port.
    for (const QString &line : { u"token endpoint %1/token"_s, u"revocation endpoint %1/revoke"_s,
                                 u"metadata at %1/.well-known/oauth-authorization-server"_s }) {
        const QString expected = line.arg(signIn.adjusted(QUrl::RemovePath).toString());
        QVERIFY2(output.contains(expected), qPrintable(expected));
    }

    // What it prints names no token and no password.
    m_output += m_service.readAllStandardOutput();
    // The output was topped up just above, so this covers what the program printed while it
    // handled both sign-ins and not just what it printed at its start.
    QVERIFY(!m_output.contains(token.toLatin1()));
    QVERIFY(!m_output.contains("correct horse"));

    // The REST API, over HTTPS through its proxy, trusting the CA it wrote.
    m_manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, proxyPort));
    // The API's host name goes to the proxy in a CONNECT request and is not looked up here, so no
    // request leaves for a real host of that name.
    QNetworkRequest profile(QUrl("https://"_L1 + QLatin1StringView(IdentityProvider::apiHostName())
                                 + "/userprofile/v1/users/@me"_L1));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // This replaces the system's CAs rather than adding to them, so the handshake succeeds just
    // with a certificate from the program's own CA. An empty list would show up later as a status
    // of 0, so it is ruled out first.
    tls.setCaCertificates(QSslCertificate::fromPath(caFile));
    QVERIFY(!tls.caCertificates().isEmpty());
    profile.setSslConfiguration(tls);
    profile.setRawHeader("Authorization", "Bearer " + token.toLatin1());
    const Reply answer = send(profile);
    QCOMPARE(answer.status, profileStatus);
    if (profileStatus == 200)
        QVERIFY(answer.body.contains(R"("userId":"u-ada")"));

    // The sign-in's endpoints over HTTPS too, through the proxy.
    QVERIFY(output.contains(
            u"token endpoint over HTTPS https://signin.identity-test.example/token"_s));
    // The same TLS configuration serves for a second host name, which shows that the proxy
    // presents a certificate from the same CA for the sign-in host as well.
    QNetworkRequest metadata(
            QUrl(u"https://signin.identity-test.example/.well-known/oauth-authorization-server"_s));
    metadata.setSslConfiguration(tls);
    const Reply overHttps = send(metadata);
    QCOMPARE(overHttps.status, 200);
    QVERIFY(overHttps.body.contains(R"("token_endpoint")"));
}

// Another HTTPS server for the API host behind the proxy, with the
// certificate that the program issues for it from its test CA.
void tst_IdentityService::upstream()
{
    const QString usersFile = writeUsersFile();
    QVERIFY(!usersFile.isEmpty());
    // Apart from m_dir, so that the server.key and server.pem the program writes here mix with no
    // other test's files.
    QTemporaryDir certificates;
    QVERIFY(certificates.isValid());
    QSslServer upstreamServer;
    // The order matters: this server has to listen before the program starts, because its port is
    // one of the program's arguments, and it gets its certificate after the start, because the
    // program issues it. No connection arrives in between, as the first request is sent at the
    // end.
    QVERIFY(upstreamServer.listen(QHostAddress::LocalHost, 0));
    const QString caFile = m_dir.filePath(u"upstream-ca.pem"_s);
    QVERIFY2(start({ u"--users"_s, usersFile, u"--client"_s,
                     "app="_L1 + QLatin1StringView(redirectUri), u"--sign-in-port"_s, u"0"_s,
                     u"--ca-certificate"_s, caFile, u"--upstream"_s,
                     QString::number(upstreamServer.serverPort()), u"--server-certificate"_s,
                     certificates.path() }),
             m_output.constData());

    QFile keyFile(certificates.filePath(u"server.key"_s));
    // The permissions are masked to the read bits of group and others, and none may be left: the
    // file holds a private key.
    QCOMPARE(keyFile.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    QSslConfiguration serverTls = QSslConfiguration::defaultConfiguration();
    // fromPath() gives an empty list for a missing or unreadable file, and value(0) then a null
    // certificate, which is caught below together with a key that did not parse.
    serverTls.setLocalCertificate(
            QSslCertificate::fromPath(certificates.filePath(u"server.pem"_s)).value(0));
    serverTls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    QVERIFY(!serverTls.localCertificate().isNull() && !serverTls.privateKey().isNull());
    upstreamServer.setSslConfiguration(serverTls);
    // The sockets belong to the server and go with it when the test ends, so nothing here deletes
    // them. All of this runs in the test's own event loop, which send() keeps turning while it
    // waits for the answer.
    connect(&upstreamServer, &QSslServer::pendingConnectionAvailable, &upstreamServer,
            [&upstreamServer] {
                QSslSocket *socket
                        = qobject_cast<QSslSocket *>(upstreamServer.nextPendingConnection());
                connect(socket, &QSslSocket::readyRead, socket, [socket] {
                    // The blank line ends the request's header, and a GET has no body after it, so
                    // this is the point to answer.
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    const QByteArray body = R"({"userId":"from-upstream"})";
                    // The length is taken from the body, 26 bytes here, so the two cannot drift
                    // apart when the text is changed.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Content-Length: "
                                  + QByteArray::number(body.size())
                                  + "\r\nConnection: close\r\n\r\n" + body);
                    // Closes once the written bytes have been sent, as the Connection: close
                    // header announces.
                    socket->disconnectFromHost();
                });
            });

    static const QRegularExpression proxyLine(uR"(proxy 127\.0\.0\.1:(\d+), CA certificate )"_s);
    const quint16 proxyPort = proxyLine.match(QString::fromUtf8(m_output)).captured(1).toUShort();
    m_manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, proxyPort));
    QNetworkRequest profile(QUrl("https://"_L1 + QLatin1StringView(IdentityProvider::apiHostName())
                                 + "/userprofile/v1/users/@me"_L1));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile));
    profile.setSslConfiguration(tls);
    // No token is sent, and still the answer is 200 with this server's body, byte for byte: the
    // request reached the upstream server and was not answered by the identity provider itself.
    const Reply answer = send(profile);
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body, R"({"userId":"from-upstream"})"_ba);
}

// Takes the text after the label and one space, up to the next white space, from the first place
// that matches; without a match the URL is invalid. The label "token endpoint" also begins the
// line "token endpoint over HTTPS", from which it would take the word "over", so the plain HTTP
// line has to be printed first.
QUrl tst_IdentityService::printedUrl(QStringView label) const
{
    const QRegularExpression line(QRegularExpression::escape(label) + u" (\\S+)"_s);
    return QUrl(line.match(QString::fromUtf8(m_output)).captured(1));
}

quint16 tst_IdentityService::printedProxyPort() const
{
    static const QRegularExpression proxyLine(uR"(proxy 127\.0\.0\.1:(\d+), CA certificate )"_s);
    return proxyLine.match(QString::fromUtf8(m_output)).captured(1).toUShort();
}

// The caller may add further options to the list. Port 0 leaves the choice of port to the first
// start; restartWithStateDirectory() relies on the state directory to bring the same port back
// with the same arguments.
QStringList tst_IdentityService::withStateDirectory(const QString &usersFile, const QString &caFile,
                                                    const QString &stateDirectory)
{
    return { u"--users"_s,          usersFile,
             u"--client"_s,         "app="_L1 + QLatin1StringView(redirectUri),
             u"--sign-in-port"_s,   u"0"_s,
             u"--ca-certificate"_s, caFile,
             u"--state-dir"_s,      stateDirectory };
}

Reply tst_IdentityService::postForm(const QUrl &url, const QByteArray &body)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded"_ba);
    // The sign-in's endpoints are plain HTTP on loopback, reached directly.
    const QNetworkProxy proxy = m_manager.proxy();
    // The caller's proxy is put back afterwards, so that a test can mix these requests with API
    // requests. That is sound because send() returns after the reply has finished or been given
    // up.
    m_manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    const Reply reply = send(request, "POST", body);
    m_manager.setProxy(proxy);
    return reply;
}

// Does what a browser would: opens the sign-in page, takes the request handle out of it and posts
// the form. When a step fails and no redirect comes, the Location is empty and so is the code.
QString tst_IdentityService::codeFor(const QString &scope, const QString &verifier)
{
    QUrl authorize = printedUrl(u"sign-in at");
    // The scope is percent-encoded because it may hold several words: "profile offline_access" is
    // sent as "profile%20offline_access". The challenge binds the code to the verifier, which has
    // to be shown again when the code is exchanged.
    authorize.setQuery(
            u"response_type=code&client_id=app&state=s2&code_challenge_method=S256&redirect_uri="_s
            + QString::fromLatin1(QUrl::toPercentEncoding(QLatin1StringView(redirectUri)))
            + u"&code_challenge="_s + Hv::Local::CodeGrants::challengeFor(verifier) + u"&scope="_s
            + QString::fromLatin1(QUrl::toPercentEncoding(scope)));
    const QNetworkProxy proxy = m_manager.proxy();
    m_manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // Not put back, unlike the proxy: the form's 302 below has to be kept as well, as its Location
    // header holds the code.
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    const Reply page = send(QNetworkRequest(authorize));
    m_manager.setProxy(proxy);
    static const QRegularExpression handle(uR"re(name="request" value="([^"]+)")re"_s);
    const QByteArray requestId = handle.match(QString::fromUtf8(page.body)).captured(1).toLatin1();
    // The form goes to the page's own address without the query, since the handle now stands for
    // the request's parameters.
    const Reply redirect = postForm(authorize.adjusted(QUrl::RemoveQuery),
                                    "request=" + requestId
                                            + "&action=signin&username=ada&password=correct+horse");
    return QUrlQuery(QUrl(QString::fromUtf8(redirect.location)).query())
            .queryItemValue(u"code"_s, QUrl::FullyDecoded);
}

// The verifier has to be the one that codeFor() made its challenge from, and the redirect URI the
// one sent there. The code was fully decoded when it was read, so it is encoded once again here.
Reply tst_IdentityService::exchangeCode(const QString &code, const QString &verifier)
{
    return postForm(
            printedUrl(u"token endpoint"),
            "grant_type=authorization_code&client_id=app&code_verifier=" + verifier.toLatin1()
                    + "&code=" + QUrl::toPercentEncoding(code)
                    + "&redirect_uri=" + QUrl::toPercentEncoding(QLatin1StringView(redirectUri)));
}

// Leaves the manager on the service's proxy. The port is read from m_output at each call, so after
// a restart the request goes to the new run's proxy.
Reply tst_IdentityService::profileWith(const QString &token, const QString &caFile)
{
    m_manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, printedProxyPort()));
    QNetworkRequest profile(QUrl("https://"_L1 + QLatin1StringView(IdentityProvider::apiHostName())
                                 + "/userprofile/v1/users/@me"_L1));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile));
    profile.setSslConfiguration(tls);
    profile.setRawHeader("Authorization", "Bearer " + token.toLatin1());
    return send(profile);
}

// A successful answer carries a new refresh token and spends the one given here; sending a spent
// one again ends the whole sign-in, as restartWithStateDirectory() shows.
Reply tst_IdentityService::refresh(const QString &refreshToken)
{
    return postForm(printedUrl(u"token endpoint"),
                    "grant_type=refresh_token&client_id=app&refresh_token="
                            + QUrl::toPercentEncoding(refreshToken));
}

Reply tst_IdentityService::signInWithCode(const QString &scope)
{
    // 43 characters is the shortest verifier that PKCE allows.
    const QString verifier(43, u'v');
    const QString code = codeFor(scope, verifier);
    // The empty reply has status 0, so a caller that expects 200 fails here as it would on a
    // refused exchange.
    if (code.isEmpty())
        return {};
    return exchangeCode(code, verifier);
}

// A running application keeps its proxy, the CA it trusted, its tokens and
// the provider's endpoints: with the state directory, a restarted provider
// serves all of them as before, and remembers which refresh tokens are spent.
void tst_IdentityService::restartWithStateDirectory()
{
    const QString usersFile = writeUsersFile();
    QVERIFY(!usersFile.isEmpty());
    const QString stateDirectory = m_dir.filePath(u"state"_s);
    // Both runs get exactly these arguments, so what stays the same across the restart comes from
    // the state directory and not from the command line.
    const QStringList arguments
            = withStateDirectory(usersFile, m_dir.filePath(u"state-ca.pem"_s), stateDirectory);
    QVERIFY2(start(arguments), m_output.constData());
    const quint16 proxyPort = printedProxyPort();
    const QUrl tokenUrl = printedUrl(u"token endpoint");
    QVERIFY2(proxyPort != 0 && tokenUrl.isValid(), m_output.constData());

    // The application trusts the CA it read at its start, once.
    const QString caFile = m_dir.filePath(u"state-ca.pem"_s);
    QVERIFY(!QSslCertificate::fromPath(caFile).isEmpty());
    const auto profileStatus
            = [this, &caFile](const QString &token) { return profileWith(token, caFile).status; };
    const auto refreshed = [this](const QString &refreshToken) {
        const Reply reply = refresh(refreshToken);
        return std::pair{ reply.status, QJsonDocument::fromJson(reply.body).object() };
    };

    // The scope offline_access is what asks for a refresh token. The refresh that follows spends
    // the first one before the restart, for the replay at the end of the test, and leaves the
    // second one unused.
    const Reply signedIn = signInWithCode(u"profile offline_access"_s);
    QCOMPARE(signedIn.status, 200);
    const QJsonObject first = QJsonDocument::fromJson(signedIn.body).object();
    const auto [refreshedStatus, second] = refreshed(first.value(u"refresh_token"_s).toString());
    QCOMPARE(refreshedStatus, 200);
    const QString accessToken = second.value(u"access_token"_s).toString();
    QCOMPARE(profileStatus(accessToken), 200);

    // The keys that sign ID tokens outlast the run.
    QUrl jwksUrl = tokenUrl;
    jwksUrl.setPath(u"/jwks"_s);
    QNetworkRequest keySetRequest(jwksUrl);
    // An answer from a cache would look unchanged after the restart even if the service had made
    // new keys.
    keySetRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                               QNetworkRequest::AlwaysNetwork);
    const auto keySetNow = [this, &keySetRequest] {
        const QNetworkProxy proxy = m_manager.proxy();
        m_manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        const QByteArray body = send(keySetRequest).body;
        m_manager.setProxy(proxy);
        return body;
    };
    const QByteArray keySet = keySetNow();
    QVERIFY(keySet.contains("\"kid\""));

    // Stopped without warning: what it issued was saved before it answered.
    m_service.kill();
    QVERIFY(m_service.waitForFinished());
    m_output.clear();
    QVERIFY2(start(arguments), m_output.constData());
    // The command line asks for sign-in port 0, so an equal address means that the service
    // remembered its ports and did not happen to be told them.
    QCOMPARE(printedProxyPort(), proxyPort);
    QCOMPARE(printedUrl(u"token endpoint"), tokenUrl);

    QCOMPARE(profileStatus(accessToken), 200);
    QCOMPARE(keySetNow(), keySet);
    // The second refresh token was issued before the restart and is first used after it, so the
    // new run has to know it from the saved state.
    const auto [status, third] = refreshed(second.value(u"refresh_token"_s).toString());
    QCOMPARE(status, 200);
    QCOMPARE(profileStatus(third.value(u"access_token"_s).toString()), 200);
    // The refresh token spent before the restart is still known as spent:
    // it ends the sign-in.
    const auto [replayStatus, replay] = refreshed(first.value(u"refresh_token"_s).toString());
    QCOMPARE(replayStatus, 400);
    QCOMPARE(replay.value(u"error"_s).toString(), u"invalid_grant"_s);
    // The same access token gave 200 a few lines above. The replay ended the sign-in it belongs
    // to, so tokens that were good until then go with it.
    QCOMPARE(profileStatus(third.value(u"access_token"_s).toString()), 401);

    // The directory holds no token that would work, and its key is this
    // user's alone.
    const QDir directory(stateDirectory);
    // For a directory, the execute bit is the right to enter it, so it is masked along with the
    // read bit for group and others.
    QCOMPARE(QFile::permissions(stateDirectory)
                     & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeGroup
                        | QFileDevice::ExeOther),
             QFileDevice::Permissions());
    for (const QString &privateFile : { u"ca.key"_s, u"signing-keys.json"_s }) {
        QCOMPARE(QFile::permissions(directory.filePath(privateFile))
                         & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
    }
    for (const QString &name : directory.entryList(QDir::Files)) {
        QFile file(directory.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        // An answer that lacks one of the tokens gives an empty string here, which any content
        // contains, so the test fails rather than passing without having looked for anything.
        for (const QJsonObject &answer : { first, second, third }) {
            for (const QString &key : { u"access_token"_s, u"refresh_token"_s }) {
                const QByteArray token = answer.value(key).toString().toLatin1();
                QVERIFY2(!content.contains(token), qPrintable(name));
                // A token might also have been saved in the encoded form in which a client sends
                // it, which the plain search would miss if it holds characters that get encoded.
                QVERIFY2(!content.contains(QUrl::toPercentEncoding(QString::fromLatin1(token))),
                         qPrintable(name));
            }
        }
    }
}

// A token whose expiry passed while the provider was stopped is expired
// after the restart too: a deadline in the past is not "no deadline".
void tst_IdentityService::tokensThatExpiredWhileStopped()
{
    const QString usersFile = writeUsersFile();
    QVERIFY(!usersFile.isEmpty());
    // Both lifetimes are one second, so that the access token and the refresh token run out during
    // the same short stop.
    const QStringList arguments = withStateDirectory(usersFile, m_dir.filePath(u"stopped-ca.pem"_s),
                                                     m_dir.filePath(u"stopped-state"_s))
            + QStringList{ u"--expires-in"_s, u"1"_s, u"--refresh-expires-in"_s, u"1"_s };
    QVERIFY2(start(arguments), m_output.constData());
    const Reply signedIn = signInWithCode(u"profile offline_access"_s);
    QCOMPARE(signedIn.status, 200);
    const QJsonObject tokens = QJsonDocument::fromJson(signedIn.body).object();
    // Counted from after the answer arrived, so it is no earlier than the tokens' own expiry:
    // issued at 10.0 s and answered at 10.1 s, they expire at 11.0 s and the wait lasts until
    // after 11.1 s.
    const QDateTime expired = QDateTime::currentDateTime().addSecs(1);
    m_service.kill();
    QVERIFY(m_service.waitForFinished());
    QTRY_VERIFY(QDateTime::currentDateTime() > expired);

    m_output.clear();
    QVERIFY2(start(arguments), m_output.constData());
    QCOMPARE(profileWith(tokens.value(u"access_token"_s).toString(),
                         m_dir.filePath(u"stopped-ca.pem"_s))
                     .status,
             401);
    const Reply refreshed = refresh(tokens.value(u"refresh_token"_s).toString());
    QCOMPARE(refreshed.status, 400);
    QCOMPARE(QJsonDocument::fromJson(refreshed.body).object().value(u"error"_s).toString(),
             u"invalid_grant"_s);
}

void tst_IdentityService::unusableStateDirectory_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");

    // JSON that breaks off in the middle, as a write cut short would leave it.
    QTest::newRow("a state file that is no JSON")
            << u"state.json"_s << "{\"tokens\": [trunc"_ba
            << u"state.json holds no saved state; remove it to start afresh"_s;
    // A well-formed key that belongs to another certificate: it parses, so the program has to
    // compare it with the CA certificate to notice.
    QTest::newRow("a CA key that is not the certificate's")
            << u"ca.key"_s
            << QSslKey(IdentityProvider::issueTestCertificate("x.example").privateKey).toPem()
            << u"hold no test CA and its key"_s;
    QTest::newRow("an empty CA key")
            << u"ca.key"_s << QByteArray() << u"hold no test CA and its key"_s;
}

// A state directory the program cannot go on with stops it with the reason,
// and what the directory holds stays as it was.
void tst_IdentityService::unusableStateDirectory()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);

    const QString usersFile = writeUsersFile();
    QVERIFY(!usersFile.isEmpty());
    // Each row gets a directory named after it, so the damage done by one row is not what the next
    // one starts with.
    const QString stateDirectory
            = m_dir.filePath(u"unusable-"_s + QString::fromUtf8(QTest::currentDataTag()));
    const QStringList arguments
            = withStateDirectory(usersFile, m_dir.filePath(u"unusable-ca.pem"_s), stateDirectory);
    // A normal run with a sign-in fills the directory first, so that the file damaged below is the
    // one thing wrong with it.
    QVERIFY2(start(arguments), m_output.constData());
    QVERIFY(signInWithCode(u"offline_access"_s).status == 200);
    m_service.kill();
    QVERIFY(m_service.waitForFinished());

    QFile damaged(QDir(stateDirectory).filePath(file));
    QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(damaged.write(content), content.size());
    // Closing writes out what is still buffered, so the program reads the damaged content in full.
    damaged.close();
    const QStringList before = keptFiles(stateDirectory);

    // Started without start(), which waits for the sign-in line that must not come here. The exit
    // code is 2, the same as for bad options.
    m_service.start(QStringLiteral(HV_IDENTITY_SERVICE), arguments);
    QVERIFY(m_service.waitForFinished(10000));
    QCOMPARE(m_service.exitCode(), 2);
    const QString errors = QString::fromUtf8(m_service.readAllStandardError());
    QVERIFY2(errors.startsWith(u"hv-identity-service: "_s) && errors.contains(message),
             qPrintable(errors));
    // The same names and, below, the same bytes: the program neither replaced the damaged file
    // with a fresh one nor added files beside it.
    QCOMPARE(keptFiles(stateDirectory), before);
    QVERIFY(damaged.open(QIODevice::ReadOnly));
    QCOMPARE(damaged.readAll(), content);
}

void tst_IdentityService::unsafeStateDirectory_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QFileDevice::Permissions>("permissions");
    QTest::addColumn<bool>("ofAnotherUser");
    QTest::addColumn<bool>("link");
    QTest::addColumn<QString>("message");

    // The modes from which the rows depart, 0600 for files and 0700 for the directory. Each row
    // changes one thing, so that the message it expects can have no other cause.
    constexpr auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    constexpr auto directoryMode = ownerOnly | QFileDevice::ExeOwner;
    // Left empty: unsafeStateDirectory() takes an empty file name for the state directory itself.
    const QString directory;
    QTest::newRow("a directory that others can write to")
            << directory << (directoryMode | QFileDevice::WriteOther | QFileDevice::ExeOther)
            << false << false << u"can be written by others; make it this user's alone"_s;
    QTest::newRow("a directory that its group can write to")
            << directory << (directoryMode | QFileDevice::WriteGroup | QFileDevice::ExeGroup)
            << false << false << u"can be written by others; make it this user's alone"_s;
    // The mode is the right one here, so the owner alone is the reason to refuse.
    QTest::newRow("a directory of another user")
            << directory << directoryMode << true << false << u"is not this user's own"_s;
    QTest::newRow("a CA key that others can read")
            << u"ca.key"_s << (ownerOnly | QFileDevice::ReadOther) << false << false
            << u"ca.key can be read by others; make it this user's alone (chmod 600)"_s;
    QTest::newRow("signing keys that the group can read")
            << u"signing-keys.json"_s << (ownerOnly | QFileDevice::ReadGroup) << false << false
            << u"signing-keys.json can be read by others"_s;
    // The mode is 0606. A certificate is public and the expected message is about writing alone:
    // whoever can change this file can plant a CA.
    QTest::newRow("a CA certificate that others can change")
            << u"ca.pem"_s << (ownerOnly | QFileDevice::ReadOther | QFileDevice::WriteOther)
            << false << false << u"ca.pem can be written by others"_s;
    // The link's target is a valid file with mode 0600, so the refusal is for the link itself and
    // not for what it leads to.
    QTest::newRow("the state file as a link")
            << u"state.json"_s << ownerOnly << false << true
            << u"state.json is a symbolic link, which is not followed"_s;
    QTest::newRow("the CA key as a link") << u"ca.key"_s << ownerOnly << false << true
                                          << u"ca.key is a symbolic link, which is not followed"_s;
}

// A state directory that others could have planted a CA or a state in, or
// could read a key from, is not used: the program stops with the reason,
// hands clients no CA, and writes nothing, through a link least of all.
void tst_IdentityService::unsafeStateDirectory()
{
    QFETCH(QString, file);
    QFETCH(QFileDevice::Permissions, permissions);
    QFETCH(bool, ofAnotherUser);
    QFETCH(bool, link);
    QFETCH(QString, message);

#ifndef Q_OS_UNIX
    QSKIP("Owners and modes as Unix has them");
#else
    // The test process has to be root to give a directory away with chown(); for other users this
    // one row is skipped and the rest still run.
    if (ofAnotherUser && ::geteuid() != 0)
        QSKIP("Giving the directory to another user takes root");
    const QString usersFile = writeUsersFile();
    QVERIFY(!usersFile.isEmpty());
    const QString stateDirectory
            = m_dir.filePath(u"unsafe-"_s + QString::fromUtf8(QTest::currentDataTag()));
    const QString caFile = m_dir.filePath(u"unsafe-ca.pem"_s);
    const QStringList arguments = withStateDirectory(usersFile, caFile, stateDirectory);
    QVERIFY2(start(arguments), m_output.constData());
    QCOMPARE(signInWithCode(u"offline_access"_s).status, 200);
    m_service.kill();
    QVERIFY(m_service.waitForFinished());

    const QString path = file.isEmpty() ? stateDirectory : QDir(stateDirectory).filePath(file);
    // Outside the state directory, so that the link leads out of it and the list of kept files
    // does not change with the target.
    const QString target
            = m_dir.filePath(u"link-target-"_s + QString::fromUtf8(QTest::currentDataTag()));
    if (link) {
        // The real file is moved out and a link put in its place, so reading through the link
        // would still give good content.
        QVERIFY(QFile::rename(path, target));
        QVERIFY(QFile::link(target, path));
    }
    // Given to the target by name, because a link has no permissions of its own that would matter
    // here.
    QVERIFY(QFile::setPermissions(link ? target : path, permissions));
    if (ofAnotherUser)
        QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    const auto contentOf = [](const QString &name) {
        QFile read(name);
        return read.open(QIODevice::ReadOnly) ? read.readAll() : QByteArray();
    };
    const QByteArray linkedContent = link ? contentOf(target) : QByteArray();
    const QStringList before = keptFiles(stateDirectory);
    // The first run wrote this file. Once it is gone, its absence after the second run shows that
    // the refused run handed out no CA; the removal also fails, and the test with it, if the first
    // run wrote none.
    QVERIFY(QFile::remove(caFile));

    m_service.start(QStringLiteral(HV_IDENTITY_SERVICE), arguments);
    QVERIFY(m_service.waitForFinished(10000));
    QCOMPARE(m_service.exitCode(), 2);
    const QString errors = QString::fromUtf8(m_service.readAllStandardError());
    QVERIFY2(errors.startsWith(u"hv-identity-service: "_s) && errors.contains(message),
             qPrintable(errors));
    QVERIFY(!QFile::exists(caFile));
    QCOMPARE(keptFiles(stateDirectory), before);
    // Writing through the link would change the target while the names in the directory stay the
    // same, so the content is compared as well.
    if (link)
        QCOMPARE(contentOf(target), linkedContent);
#endif
}

// One service at a time keeps its tokens in a directory: a second one on it
// would save over the first one's sign-ins. A service that was killed leaves
// the directory to the next.
void tst_IdentityService::oneServicePerStateDirectory()
{
    const QString usersFile = writeUsersFile();
    QVERIFY(!usersFile.isEmpty());
    const QString stateDirectory = m_dir.filePath(u"shared-state"_s);
    QVERIFY2(
            start(withStateDirectory(usersFile, m_dir.filePath(u"first-ca.pem"_s), stateDirectory)),
            m_output.constData());

    QProcess second;
    // The same state directory but another CA file: that this file does not exist afterwards shows
    // that the refusal came before the CA was written.
    const QStringList secondArguments
            = withStateDirectory(usersFile, m_dir.filePath(u"second-ca.pem"_s), stateDirectory);
    second.start(QStringLiteral(HV_IDENTITY_SERVICE), secondArguments);
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitCode(), 2);
    const QString errors = QString::fromUtf8(second.readAllStandardError());
    // The message has to name the process that holds the directory, which is the first service, so
    // that a person can tell what to stop.
    QVERIFY2(errors.contains(u"the state directory %1 is in use by process %2"_s.arg(stateDirectory)
                                     .arg(m_service.processId())),
             qPrintable(errors));
    QVERIFY(!QFile::exists(m_dir.filePath(u"second-ca.pem"_s)));
    // The first service still issues and saves tokens, so the refused start neither took its lock
    // nor harmed its files.
    QCOMPARE(signInWithCode(u"offline_access"_s).status, 200);

    m_service.kill();
    QVERIFY(m_service.waitForFinished());
    m_output.clear();
    // The very arguments that were refused now work, although the killed service had no chance to
    // remove its lock file.
    QVERIFY2(start(secondArguments), m_output.constData());
}

// A token that cannot be saved is not handed out: the request gets 503 and
// is undone, so that the same code, refresh token or revocation sent again
// once the state can be saved does what it would have done (here, a file
// size limit of one byte stands for a full disk).
void tst_IdentityService::tokensThatCannotBeSaved()
{
#ifndef Q_OS_LINUX
    QSKIP("A running process's file size limit is set with Linux's prlimit()");
#else
    const QString usersFile = writeUsersFile();
    QVERIFY(!usersFile.isEmpty());
    // Past the limit, a write fails rather than ending the process.
    m_service.setChildProcessModifier([] { ::signal(SIGXFSZ, SIG_IGN); });
    // The modifier runs in the child before the program is loaded, and an ignored signal stays
    // ignored across that step, so it has to be set before this start. Otherwise SIGXFSZ would end
    // the service at its first write past the limit.
    QVERIFY2(start(withStateDirectory(usersFile, m_dir.filePath(u"full-ca.pem"_s),
                                      m_dir.filePath(u"full-state"_s))),
             m_output.constData());
    const auto setDiskFull = [this](bool full) {
        // The soft limit alone is lowered. The hard limit stays unlimited, so the limit can be
        // raised again on the running service without special rights.
        const rlimit limit{ full ? 1 : RLIM_INFINITY, RLIM_INFINITY };
        return ::prlimit(pid_t(m_service.processId()), RLIMIT_FSIZE, &limit, nullptr) == 0;
    };
    const auto unavailable = [](const Reply &reply) {
        return reply.status == 503
                && QJsonDocument::fromJson(reply.body).object().value(u"error"_s)
                == u"temporarily_unavailable"_s;
    };
    QUrl revocationUrl = printedUrl(u"token endpoint");
    // The revocation endpoint is on the same host and port as the token endpoint, so changing the
    // path is enough.
    revocationUrl.setPath(u"/revoke"_s);
    const auto refreshTokenOf = [](const Reply &reply) {
        return QJsonDocument::fromJson(reply.body).object().value(u"refresh_token"_s).toString();
    };

    const QString verifier(43, u'w');
    // The code is fetched while saving still works, so that the exchange is the first request to
    // meet the full disk.
    const QString code = codeFor(u"offline_access"_s, verifier);
    QVERIFY(!code.isEmpty());
    QVERIFY(setDiskFull(true));
    QVERIFY(unavailable(exchangeCode(code, verifier)));
    QVERIFY(setDiskFull(false));
    // A code is good for one exchange. That the same one gives 200 now shows that the failed
    // exchange did not use it up.
    const Reply signedIn = exchangeCode(code, verifier);
    QCOMPARE(signedIn.status, 200);

    QVERIFY(setDiskFull(true));
    QVERIFY(unavailable(refresh(refreshTokenOf(signedIn))));
    QVERIFY(setDiskFull(false));
    // Had the failed attempt spent this refresh token, sending it again would count as a replay
    // and be answered with 400.
    const Reply refreshed = refresh(refreshTokenOf(signedIn));
    QCOMPARE(refreshed.status, 200);

    const QByteArray revocation
            = "client_id=app&token=" + QUrl::toPercentEncoding(refreshTokenOf(refreshed));
    QVERIFY(setDiskFull(true));
    QVERIFY(unavailable(postForm(revocationUrl, revocation)));
    QVERIFY(setDiskFull(false));
    QCOMPARE(postForm(revocationUrl, revocation).status, 200);
    // The refusal proves that the repeated revocation took effect; its 200 alone would not tell.
    QCOMPARE(refresh(refreshTokenOf(refreshed)).status, 400);
    // Nothing has read the standard error since the start, so this covers the three failed saves
    // above.
    QVERIFY(m_service.readAllStandardError().contains("cannot save the tokens to "));
#endif
}

// Opening for writing truncates, so each test and row can write the same file anew. The QFile
// closes it on return, before a caller passes the name to the program. An empty string means that
// the directory or the file could not be made.
QString tst_IdentityService::writeUsersFile()
{
    QFile users(m_dir.filePath(u"users.json"_s));
    if (!m_dir.isValid() || !users.open(QIODevice::WriteOnly) || users.write(usersJson) < 0)
        return QString();
    return users.fileName();
}

void tst_IdentityService::badOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    // A users file that exists and a client that is well formed, so that in the rows using them
    // the option under test is the one thing wrong.
    const QString users = QFINDTESTDATA("../../../identityprovider/sample-users.json");
    const QString client = u"app=http://127.0.0.1/app/callback"_s;
    // Under a directory of this test's own that nothing makes.
    const QString missing = m_dir.filePath(u"not-there"_s);
    QTest::newRow("--expires-in that is no number") << QStringList{
        u"--users"_s, users, u"--client"_s, client, u"--expires-in"_s, u"soon"_s
    } << u"--expires-in soon: needs seconds"_s;
    // A number, but out of range: zero is the lowest lifetime accepted, as signInAndTheApi_data()
    // uses it.
    QTest::newRow("--expires-in below zero")
            << QStringList{ u"--users"_s, users, u"--client"_s, client, u"--expires-in"_s, u"-1"_s }
            << u"--expires-in -1: needs seconds"_s;
    QTest::newRow("--refresh-expires-in below zero")
            << QStringList{ u"--users"_s, users, u"--client"_s, client, u"--refresh-expires-in"_s,
                            u"-1"_s }
            << u"--refresh-expires-in -1: needs seconds"_s;
    QTest::newRow("--refresh-expires-in without --users")
            << QStringList{ u"--refresh-expires-in"_s, u"60"_s }
            << u"--refresh-expires-in goes with --users"_s;
    QTest::newRow("--sign-in-host without --users")
            << QStringList{ u"--sign-in-host"_s, u"signin.example"_s }
            << u"--sign-in-host goes with --users"_s;
    // The token grant puts its answer in the redirect URI's fragment, so the registered URI cannot
    // have one already.
    QTest::newRow("--client with a fragment in its redirect URI")
            << QStringList{ u"--users"_s, users, u"--client"_s,
                            u"app=http://127.0.0.1/app/callback#part"_s }
            << u"--client takes ID=REDIRECT_URI with an absolute URI and no fragment"_s;
    QTest::newRow("--client without a redirect URI")
            << QStringList{ u"--users"_s, users, u"--client"_s, u"app"_s }
            << u"--client takes ID=REDIRECT_URI"_s;
    QTest::newRow("--users without --client")
            << QStringList{ u"--users"_s, users } << u"--users needs at least one --client"_s;
    QTest::newRow("a users file that is not there")
            << QStringList{ u"--users"_s, missing + u"/users.json"_s, u"--client"_s, client }
            << missing + u"/users.json"_s;
    // Ports end at 65535, so 70000 is a number and still no port.
    QTest::newRow("--port out of range")
            << QStringList{ u"--port"_s, u"70000"_s } << u"--port 70000: not a port"_s;
    // Unlike --sign-in-port, where 0 asks for a free port, this names a port to connect to, and
    // there is none to choose.
    QTest::newRow("--upstream on port 0")
            << QStringList{ u"--upstream"_s, u"0"_s } << u"--upstream 0: not a port"_s;
    // The program makes the state directory itself, as the other tests rely on, but not the
    // directories above it.
    QTest::newRow("--state-dir under a directory that is not there")
            << QStringList{ u"--state-dir"_s, missing + u"/state"_s }
            << u"cannot make the state directory %1/state"_s.arg(missing);
    QTest::newRow("--server-certificate into a directory that is not there")
            << QStringList{ u"--server-certificate"_s, missing + u"/dir"_s }
            << u"cannot write a server certificate to %1/dir"_s.arg(missing);
}

void tst_IdentityService::badOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    m_service.start(QStringLiteral(HV_IDENTITY_SERVICE), arguments);
    QVERIFY(m_service.waitForFinished(10000));
    // Looked at before the exit code, which means nothing for a process that crashed.
    QCOMPARE(m_service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_service.exitCode(), 2);
    const QString errors = QString::fromUtf8(m_service.readAllStandardError());
    // The message has to come first in the standard error, with the program's name before it. The
    // rows give just the part of it that matters, so it is searched for and not compared in full.
    QVERIFY2(errors.startsWith(u"hv-identity-service: "_s) && errors.contains(message),
             qPrintable(errors));
}

HV_TEST_GUILESS_MAIN(tst_IdentityService)

#include "tst_identityservice.moc"
