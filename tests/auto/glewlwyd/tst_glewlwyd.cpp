// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The Session against a second OpenID provider that nobody here wrote:
// Debian's Glewlwyd, which refuses openid without a nonce. It runs on
// loopback over TLS, with a certificate from the test CA and an SQLite
// database of the test's own, set up through its
// administration API: an OIDC plugin that signs ID tokens with an RSA key
// made for the run, the sample user ada, and a public client with PKCE. The
// browser signs ada in through Glewlwyd's login API, allows the client, and
// follows the authorization request that the session opened.

#include <HVAuthentication/authenticationstate.h>
#include <HVAuthenticationSession/session.h>

#include "identityprovider.h"
#include "outboundguard.h"

#include <QtCore/qfile.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qprocess.h>
#include <QtCore/qtemporarydir.h>
#include <QtCore/qtimer.h>
#include <QtCore/qurlquery.h>
#include <QtGui/qdesktopservices.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkcookiejar.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qsslconfiguration.h>
#include <QtNetwork/qtcpserver.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Hv::Session;

namespace {

constexpr auto clientId = "glewlwyd-test";

struct Reply
{
    int status = 0;
    QByteArray location;
    QByteArray body;
};

// One request, waited for, with no redirect followed and no proxy.
Reply send(QNetworkAccessManager *manager, const QUrl &url, const QByteArray &method = "GET",
           const QJsonObject &body = {})
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QByteArray data;
    if (!body.isEmpty()) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json"_ba);
        data = QJsonDocument(body).toJson(QJsonDocument::Compact);
    }
    std::unique_ptr<QNetworkReply> reply(manager->sendCustomRequest(request, method, data));
    if (!QTest::qWaitFor([&reply] { return reply->isFinished(); }, 10s))
        return {};
    return { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
             reply->rawHeader("Location"), reply->readAll() };
}

// A file only this user can read; its path, or nothing on failure.
QString writePrivate(const QString &path, const QByteArray &content)
{
    QFile file(path);
    const bool written
            = file.open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            && file.write(content) == content.size();
    return written ? path : QString();
}

quint16 freePort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0;
}

// The desktop's browser, as a person who signed in on Glewlwyd's own page
// and allowed the application: what it opens comes straight back with
// Glewlwyd's redirect.
class LoginApiBrowser : public QObject
{
    Q_OBJECT

public:
    LoginApiBrowser() { m_manager.setProxy(QNetworkProxy::NoProxy); }

    QUrl api;
    QList<QUrl> opened;
    // Glewlwyd's answer to the last authorization request.
    QUrl redirect;

public Q_SLOTS:
    void openUrl(const QUrl &url)
    {
        opened.append(url);
        QTimer::singleShot(0, this, [this, url] {
            send(&m_manager, endpoint("auth/"), "POST",
                 { { u"username"_s, u"ada"_s }, { u"password"_s, u"analytical-engine"_s } });
            send(&m_manager, endpoint("auth/grant/"_ba + clientId), "PUT",
                 { { u"scope"_s, u"openid"_s } });
            // g_continue: the person has seen the page and goes on.
            QUrl allowed = url;
            allowed.setQuery(url.query(QUrl::FullyEncoded) + u"&g_continue"_s);
            redirect = QUrl(QString::fromLatin1(send(&m_manager, allowed).location));
            if (redirect.isValid())
                send(&m_manager, redirect);
        });
    }

private:
    QUrl endpoint(const QByteArray &path) const
    {
        return api.resolved(QUrl(QString::fromLatin1(path)));
    }

    QNetworkAccessManager m_manager;
};

} // namespace

class tst_Glewlwyd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void signInWithNonce();

private:
    bool configure();

    QTemporaryDir m_dir;
    QProcess m_glewlwyd;
    QByteArray m_output;
    quint16 m_port = 0;
    QUrl m_issuer;
    QUrl m_redirectUri;
    LoginApiBrowser m_browser;
};

void tst_Glewlwyd::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_port = freePort();
    const quint16 redirectPort = freePort();
    QVERIFY(m_port != 0 && redirectPort != 0);
    m_issuer = QUrl(u"https://127.0.0.1:%1/api/oidc"_s.arg(m_port));
    // Glewlwyd matches a loopback redirect URI exactly, port included.
    m_redirectUri = QUrl(u"http://127.0.0.1:%1/glewlwyd-test/callback"_s.arg(redirectPort));

    const QString database = m_dir.filePath(u"glewlwyd.db"_s);
    QProcess sqlite;
    sqlite.setStandardInputFile(QStringLiteral(HV_GLEWLWYD_SCHEMA));
    sqlite.start(QStringLiteral(HV_SQLITE3), { database });
    QVERIFY(sqlite.waitForFinished());
    QCOMPARE(sqlite.exitCode(), 0);

    // Glewlwyd's certificate, from the test CA that this process alone trusts.
    const Hv::Local::IssuedCertificate issued
            = Hv::Local::IdentityProvider::issueTestCertificate("127.0.0.1");
    const QString certificate
            = writePrivate(m_dir.filePath(u"server.pem"_s), issued.certificate.toPem());
    const QString key = writePrivate(m_dir.filePath(u"server.key"_s), issued.privateKey.toPem());
    QVERIFY(!certificate.isEmpty() && !key.isEmpty());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({ Hv::Local::IdentityProvider::testCa() });
    QSslConfiguration::setDefaultConfiguration(tls);

    QFile templateFile(QStringLiteral(HV_GLEWLWYD_CONFIG));
    QVERIFY(templateFile.open(QIODevice::ReadOnly));
    QFile config(m_dir.filePath(u"glewlwyd.conf"_s));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(templateFile.readAll()
                         .replace("@PORT@", QByteArray::number(m_port))
                         .replace("@DATABASE@", database.toUtf8())
                         .replace("@CERTIFICATE@", certificate.toUtf8())
                         .replace("@KEY@", key.toUtf8()));
    config.close();

    m_glewlwyd.setProcessChannelMode(QProcess::MergedChannels);
    connect(&m_glewlwyd, &QProcess::readyRead, this, [this] { m_output += m_glewlwyd.readAll(); });
    m_glewlwyd.start(QStringLiteral(HV_GLEWLWYD), { u"--config-file="_s + config.fileName() });
    QVERIFY2(m_glewlwyd.waitForStarted(), qPrintable(m_glewlwyd.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(m_output.contains("Glewlwyd started on port"), m_output.constData(),
                              20s);
    QVERIFY2(configure(), m_output.constData());

    m_browser.api = QUrl(u"https://127.0.0.1:%1/api/"_s.arg(m_port));
    QDesktopServices::setUrlHandler(u"https"_s, &m_browser, "openUrl");
}

void tst_Glewlwyd::init()
{
    QTest::failOnWarning();
}

void tst_Glewlwyd::cleanupTestCase()
{
    m_glewlwyd.terminate();
    if (!m_glewlwyd.waitForFinished(5000))
        m_glewlwyd.kill();
}

// Through the administration API, as its administrator (the package's
// initial one): the OIDC plugin, ada and the client.
bool tst_Glewlwyd::configure()
{
    QProcess openssl;
    openssl.start(QStringLiteral(HV_OPENSSL), { u"genrsa"_s, u"2048"_s });
    if (!openssl.waitForFinished())
        return false;
    const QByteArray key = openssl.readAllStandardOutput();
    openssl.start(QStringLiteral(HV_OPENSSL), { u"rsa"_s, u"-pubout"_s });
    openssl.waitForStarted();
    openssl.write(key);
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished())
        return false;
    const QByteArray publicKey = openssl.readAllStandardOutput();

    QNetworkAccessManager admin;
    admin.setProxy(QNetworkProxy::NoProxy);
    const QUrl api(u"https://127.0.0.1:%1/api/"_s.arg(m_port));
    auto call = [&admin, &api](const char *method, const char *path, const QJsonObject &body) {
        const Reply reply = send(&admin, api.resolved(QUrl(QLatin1StringView(path))), method, body);
        if (reply.status != 200)
            qWarning("Glewlwyd answered %d to %s %s", reply.status, method, path);
        return reply.status == 200;
    };
    const QJsonObject plugin{
        { u"jwt-type"_s, u"rsa"_s },
        { u"jwt-key-size"_s, u"256"_s },
        { u"key"_s, QString::fromLatin1(key) },
        { u"cert"_s, QString::fromLatin1(publicKey) },
        { u"iss"_s, m_issuer.toString() },
        { u"access-token-duration"_s, 3600 },
        { u"refresh-token-duration"_s, 86400 },
        { u"code-duration"_s, 600 },
        { u"refresh-token-rolling"_s, true },
        { u"allow-non-oidc"_s, false },
        { u"auth-type-code-enabled"_s, true },
        { u"auth-type-token-enabled"_s, false },
        { u"auth-type-id-token-enabled"_s, true },
        { u"auth-type-none-enabled"_s, true },
        { u"auth-type-password-enabled"_s, false },
        { u"auth-type-client-enabled"_s, false },
        { u"auth-type-device-enabled"_s, false },
        { u"auth-type-refresh-enabled"_s, true },
        { u"scope"_s, QJsonArray() },
        { u"additional-parameters"_s, QJsonArray() },
        { u"claims"_s, QJsonArray() },
        { u"jwks-show"_s, true },
        { u"name-claim"_s, u"mandatory"_s },
        { u"email-claim"_s, u"mandatory"_s },
        { u"scope-claim"_s, u"no"_s },
        { u"allowed-scope"_s, QJsonArray{ u"openid"_s } },
        { u"pkce-allowed"_s, true },
        { u"pkce-method-plain-allowed"_s, false },
        { u"secret-type"_s, u"pairwise"_s },
        { u"address-claim"_s, QJsonObject{ { u"type"_s, u"no"_s } } },
        { u"request-parameter-allow"_s, false },
    };
    return call("POST", "auth/",
                { { u"username"_s, u"admin"_s }, { u"password"_s, u"password"_s } })
            && call("POST", "mod/plugin/",
                    { { u"module"_s, u"oidc"_s },
                      { u"name"_s, u"oidc"_s },
                      { u"display_name"_s, u"OIDC"_s },
                      { u"enabled"_s, true },
                      { u"parameters"_s, plugin } })
            && call("POST", "user/",
                    { { u"username"_s, u"ada"_s },
                      { u"password"_s, u"analytical-engine"_s },
                      { u"name"_s, u"Ada Lovelace"_s },
                      { u"email"_s, u"ada@example.org"_s },
                      { u"scope"_s, QJsonArray{ u"openid"_s } },
                      { u"enabled"_s, true } })
            && call("POST", "client/",
                    { { u"client_id"_s, QLatin1StringView(clientId) },
                      { u"name"_s, u"The Session's tests"_s },
                      { u"confidential"_s, false },
                      { u"redirect_uri"_s, QJsonArray{ m_redirectUri.toString() } },
                      { u"authorization_type"_s, QJsonArray{ u"code"_s, u"refresh_token"_s } },
                      { u"scope"_s, QJsonArray{ u"openid"_s } },
                      { u"token_endpoint_auth_method"_s, QJsonArray{ u"none"_s } },
                      { u"enabled"_s, true } });
}

// Glewlwyd refuses openid without a nonce: the session sends one, checks
// the RS256 ID token under Glewlwyd's key set, and shows who signed in.
void tst_Glewlwyd::signInWithNonce()
{
    Session session;
    session.setIssuer(m_issuer);
    session.setClientId(QLatin1StringView(clientId));
    session.setRedirectUri(m_redirectUri);
    session.setScope(u"openid"_s);
    session.setRemember(false);
    session.setUseIdentityApi(false);
    session.signIn();
    QTRY_VERIFY_WITH_TIMEOUT(session.status() != Session::SigningIn, 30s);
    QCOMPARE(session.errorString(), QString());
    QCOMPARE(session.status(), Session::SignedIn);
    QVERIFY(QUrlQuery(m_browser.opened.last()).hasQueryItem(u"nonce"_s));
    QVERIFY(QUrlQuery(m_browser.redirect).hasQueryItem(u"code"_s));
    QVERIFY(!session.subject().isEmpty());
    QCOMPARE(session.name(), u"Ada Lovelace"_s);
    QCOMPARE(session.email(), u"ada@example.org"_s);
    QCOMPARE(session.claims().value(u"iss"_s), m_issuer.toString());
    QVERIFY(!Hv::AuthenticationState::get()->accessToken().isEmpty());
}

HV_TEST_GUILESS_MAIN(tst_Glewlwyd)

#include "tst_glewlwyd.moc"
