// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// A person's whole sign-in through Session, against the local provider:
// Chromium, driven through WebDriver, is the browser that the session opens,
// and the secret store is a real Secret Service (gnome-keyring in a private
// D-Bus session, read back with secret-tool).

#include <HVAuthentication/authenticationstate.h>
#include <HVAuthenticationSession/session.h>

#include "authenticationstate_p.h"
#include "session_p.h"
#include "storedmark_p.h"

#include "lockedkeyring.h"
#include "outboundguard.h"
#include "refreshgrant.h"
#include "sampleprovider.h"
#include "storedentry.h"

#include <QtCore/qcryptographichash.h>
#include <QtCore/qdiriterator.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qprocess.h>
#include <QtCore/qsavefile.h>
#include <QtCore/qscopeguard.h>
#include <QtCore/qtemporarydir.h>
#include <QtCore/qurlquery.h>
#include <QtGui/qdesktopservices.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qsslconfiguration.h>
#include <QtNetwork/qsslkey.h>
#include <QtNetwork/qtcpserver.h>
#include <QtNetwork/qtcpsocket.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <csignal>
#include <sys/types.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Hv::AuthenticationState;
using Hv::Session;
using HvTest::storedEntry;

namespace {

constexpr auto clientId = "session-test";
constexpr auto redirectUri = "http://127.0.0.1/session-test/callback";

QJsonObject attempt(const char *user, const char *password)
{
    return { { u"user"_s, QLatin1StringView(user) },
             { u"password"_s, QLatin1StringView(password) } };
}
const QJsonObject ada = attempt("ada", "analytical-engine");
const QJsonObject grace = attempt("grace", "compiler-1952");
const QJsonObject cancel{ { u"cancel"_s, true } };

// A plan for the browser: for each URL that the session opens, the attempts
// on its page.
QJsonArray planOf(std::initializer_list<QJsonArray> signIns)
{
    QJsonArray plan;
    for (const QJsonArray &attempts : signIns)
        plan.append(attempts);
    return plan;
}

// The desktop's browser: each URL that the session opens goes to Chromium,
// driven through WebDriver, which takes the next sign-in of the plan.
class Browser : public QObject
{
    Q_OBJECT

public:
    ~Browser() override { waitForBrowsers(); }

    void setPlan(const QJsonArray &plan)
    {
        // The last plan's browser may still be writing its report there.
        waitForBrowsers();
        if (m_reports)
            m_finished.push_back(std::move(m_reports));
        m_reports = std::make_unique<QTemporaryDir>();
        QFile file(m_reports->filePath(u"plan.json"_s));
        if (file.open(QIODevice::WriteOnly))
            file.write(QJsonDocument(plan).toJson());
    }

    // What a browser that another process starts needs to find the plan.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"HV_BROWSER_PLAN"_s, m_reports->filePath(u"plan.json"_s));
        environment.insert(u"HV_BROWSER_REPORTS"_s, m_reports->path());
        environment.insert(u"HV_PYTHON"_s, QStringLiteral(HV_PYTHON));
        environment.insert(u"HV_BROWSER_SCRIPT"_s, QStringLiteral(HV_BROWSER_SCRIPT));
        return environment;
    }

    // How many URLs the session has opened.
    int opened() const { return int(QDir(m_reports->path()).entryList({ u"claim-*"_s }).size()); }

    QJsonObject report(int index) const
    {
        QFile file(m_reports->filePath(u"report-%1.json"_s.arg(index)));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                              : QJsonObject();
    }

public Q_SLOTS:
    void openUrl(const QUrl &url)
    {
        auto *chromium = new QProcess(this);
        chromium->setProcessEnvironment(environment());
        chromium->setProcessChannelMode(QProcess::ForwardedChannels);
        connect(chromium, &QProcess::finished, chromium, &QObject::deleteLater);
        chromium->start(QStringLiteral(HV_PYTHON),
                        { QStringLiteral(HV_BROWSER_SCRIPT), url.toString(QUrl::FullyEncoded) });
    }

private:
    // A browser ends its WebDriver session (chromedriver, Chromium) itself:
    // one killed would leave them behind.
    void waitForBrowsers()
    {
        for (QProcess *chromium : findChildren<QProcess *>())
            chromium->waitForFinished(60000);
    }

    std::unique_ptr<QTemporaryDir> m_reports;
    std::vector<std::unique_ptr<QTemporaryDir>> m_finished;
};

// The environment with more AddressSanitizer options, in a build with it.
QProcessEnvironment withSanitizerOptions(QProcessEnvironment environment, const QString &options)
{
    if (environment.contains(u"ASAN_OPTIONS"_s)) {
        environment.insert(u"ASAN_OPTIONS"_s,
                           environment.value(u"ASAN_OPTIONS"_s) + u':' + options);
    }
    return environment;
}

QByteArray fingerprint(const QString &token)
{
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
}

// Another instance of the application, in a process of its own
// (sessioninstance): what it shows, as it prints it.
class Instance : public QObject
{
    Q_OBJECT

public:
    Instance(const QStringList &arguments, const QProcessEnvironment &environment)
    {
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        connect(&process, &QProcess::readyReadStandardOutput, this, [this] {
            while (process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                if (line.startsWith("status "))
                    statuses.append(line.mid(7).toInt());
                else if (line.startsWith("token "))
                    token = line.mid(6);
                else if (line.startsWith("notice "))
                    notice = QString::fromUtf8(line.mid(7));
                else if (line == "refresh lock held")
                    holdsRefreshLock = true;
            }
        });
        process.start(QStringLiteral(HV_SESSION_INSTANCE), arguments);
    }
    ~Instance() override
    {
        if (process.state() != QProcess::NotRunning) {
            process.write("quit\n");
            if (!process.waitForFinished(20000))
                process.kill();
        }
    }

    bool signedIn() const { return !statuses.isEmpty() && statuses.last() == Session::SignedIn; }
    bool everSignedOut() const { return statuses.contains(Session::SignedOut); }

    QProcess process;
    QList<int> statuses;
    QByteArray token;
    QString notice;
    bool holdsRefreshLock = false;
};

} // namespace

class tst_Session : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void signInTwoPeopleInTurn_data();
    void signInTwoPeopleInTurn();
    void signInOutcomes_data();
    void signInOutcomes();
    void answerPortClosesOnceAnswered();
    void connectionsOpenedWhilePageShown();
    void restoreOpensApiConnection();
    void fixedLoopbackPort();
    void fixedLoopbackPortTaken();
    void refreshBeforeExpiry();
    void signInEndsAtExpiry();
    void refusedRefreshSignsOut_data();
    void refusedRefreshSignsOut();
    void staySignedIn_data();
    void staySignedIn();
    void signOutRevokesAndForgets();
    void restoreFromLockedStore();
    void openIdPersonWithoutIdentityApi();
    void profileRefused();
    void refusedTokenWithoutRefreshToken_data();
    void refusedTokenWithoutRefreshToken();
    void instancesShareRefreshes_data();
    void instancesShareRefreshes();
    void quitRightAfterAChange_data();
    void quitRightAfterAChange();
    void signOutThenQuit();
    void quitWithRevocationNeverAnswered_data();
    void quitWithRevocationNeverAnswered();
    void refreshLockHolder_data();
    void refreshLockHolder();
    void clockJumps_data();
    void clockJumps();
    void terminateQuits();
    void withoutSecretStore();

private:
    // In the browser's environment, or in another one.
    std::unique_ptr<Instance> startInstance(const QStringList &options);
    std::unique_ptr<Instance> startInstance(const QStringList &options,
                                            const QProcessEnvironment &environment);
    QByteArray storedAccessToken() const;
    std::unique_ptr<Session> newSession(bool endpointsByHand = false);
    bool signIn(Session *session, const QJsonArray &plan);
    QString storeKey() const;
    qsizetype events(const QString &text) const;

    HvTest::SampleProvider m_sample;
    Browser m_browser;
    QTemporaryDir m_dir;
    QString m_caFile;
    QStringList m_events;
    bool m_withoutSecretStore = qEnvironmentVariableIsSet("HV_SESSION_WITHOUT_SECRET_STORE");
};

void tst_Session::initTestCase()
{
    const QString error
            = m_sample.start(QLatin1StringView(clientId), QLatin1StringView(redirectUri));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_sample.service.configureClient();
    QVERIFY(m_dir.isValid());
    m_caFile = m_dir.filePath(u"ca.pem"_s);
    QVERIFY(Hv::Local::IdentityProvider::writeTestCa(m_caFile));
    connect(m_sample.authorization.get(), &Hv::Local::AuthorizationServer::event, this,
            [this](const QString &event) { m_events.append(event); });
    QDesktopServices::setUrlHandler(u"http"_s, &m_browser, "openUrl");
}

void tst_Session::init()
{
    if (m_withoutSecretStore && qstrcmp(QTest::currentTestFunction(), "withoutSecretStore") != 0)
        QSKIP("this run has no secret store");
    QTest::failOnWarning();
    m_events.clear();
    m_sample.authorization->setTokenLifetime(3600);
    m_sample.authorization->setRefreshTokenLifetime(24h);
}

void tst_Session::cleanup()
{
    // The next test starts as a new process would: signed out, nothing stored.
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessToken(QString());
    state->setAccessTokenType(QString());
    m_sample.service.clearResponses();
    if (!m_withoutSecretStore) {
        HvTest::clearStoredEntry(storeKey());
    }
}

std::unique_ptr<Session> tst_Session::newSession(bool endpointsByHand)
{
    auto session = std::make_unique<Session>();
    if (endpointsByHand) {
        session->setAuthorizationUrl(m_sample.authorization->authorizationUrl());
        session->setTokenUrl(m_sample.authorization->tokenUrl());
        session->setRevocationUrl(m_sample.authorization->revocationUrl());
    } else {
        session->setIssuer(m_sample.authorization->issuerUrl());
    }
    session->setClientId(QLatin1StringView(clientId));
    session->setRedirectUri(QUrl(QLatin1StringView(redirectUri)));
    return session;
}

QString tst_Session::storeKey() const
{
    return m_sample.authorization->issuerUrl().toString() + u' ' + QLatin1StringView(clientId);
}

qsizetype tst_Session::events(const QString &text) const
{
    return std::count_if(m_events.cbegin(), m_events.cend(),
                         [&text](const QString &event) { return event.startsWith(text); });
}

// Signs in through the browser as the plan says, and waits for the outcome.
bool tst_Session::signIn(Session *session, const QJsonArray &plan)
{
    m_browser.setPlan(plan);
    session->signIn();
    return QTest::qWaitFor([session] { return session->status() != Session::SigningIn; }, 60s);
}

void tst_Session::signInTwoPeopleInTurn_data()
{
    QTest::addColumn<bool>("endpointsByHand");
    QTest::newRow("from the issuer's metadata") << false;
    QTest::newRow("endpoints given by hand") << true;
}

void tst_Session::signInTwoPeopleInTurn()
{
    QFETCH(bool, endpointsByHand);
    std::unique_ptr<Session> session = newSession(endpointsByHand);
    AuthenticationState *state = AuthenticationState::get();

    QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(session->errorString(), QString());
    QCOMPARE(state->accessTokenType(), Hv::Authentication::BearerTokenType);
    QTRY_COMPARE(state->userId(), u"u-1815-ada"_s);
    QVERIFY(session->expiresAt() > QDateTime::currentDateTime().addSecs(3500));
    QCOMPARE(session->tokenUrl(), m_sample.authorization->tokenUrl());
    // The code grant with PKCE S256, to a loopback port of its own.
    QTRY_VERIFY(!m_browser.report(0).isEmpty());
    const QUrlQuery authorization(QUrl(m_browser.report(0).value(u"opened"_s).toString()));
    QCOMPARE(authorization.queryItemValue(u"response_type"_s), u"code"_s);
    QCOMPARE(authorization.queryItemValue(u"code_challenge_method"_s), u"S256"_s);
    QVERIFY(authorization.queryItemValue(u"scope"_s, QUrl::FullyDecoded)
                    .contains(u"offline_access"_s));

    // A second sign-in that is cancelled leaves ada signed in.
    QVERIFY(signIn(session.get(), planOf({ QJsonArray{ cancel } })));
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(session->errorString(), u"Sign-in cancelled"_s);
    QCOMPARE(state->userId(), u"u-1815-ada"_s);

    session->signOut();
    QCOMPARE(session->status(), Session::SignedOut);
    QCOMPARE(state->userId(), QString());
    QTRY_COMPARE(events(u"refresh token revoked for session-test"_s), 1);

    QVERIFY(signIn(session.get(), planOf({ QJsonArray{ grace } })));
    QCOMPARE(session->status(), Session::SignedIn);
    QTRY_COMPARE(state->userId(), u"u-1906-grace"_s);
}

void tst_Session::signInOutcomes_data()
{
    QTest::addColumn<QJsonArray>("plan");
    QTest::addColumn<bool>("providerDown");
    QTest::addColumn<Session::Status>("status");
    QTest::addColumn<QString>("errorString");
    QTest::addColumn<QString>("userId");

    QTest::newRow("cancelled on the page")
            << planOf({ QJsonArray{ cancel } }) << false << Session::SignedOut
            << u"Sign-in cancelled"_s << QString();
    QTest::newRow("a wrong password, then the right one")
            << planOf({ QJsonArray{ attempt("ada", "difference-engine"), ada } }) << false
            << Session::SignedIn << QString() << u"u-1815-ada"_s;
    QTest::newRow("the provider down") << QJsonArray() << true << Session::Failed
                                       << u"The identity provider cannot be reached"_s << QString();
}

void tst_Session::signInOutcomes()
{
    QFETCH(QJsonArray, plan);
    QFETCH(bool, providerDown);
    QFETCH(Session::Status, status);
    QFETCH(QString, errorString);
    QFETCH(QString, userId);

    std::unique_ptr<Session> session = newSession();
    if (providerDown) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        session->setIssuer(QUrl(u"http://127.0.0.1:%1"_s.arg(closed.serverPort())));
    }
    QVERIFY(signIn(session.get(), plan));
    QCOMPARE(session->status(), status);
    QCOMPARE(session->errorString(), errorString);
    QTRY_COMPARE(AuthenticationState::get()->userId(), userId);
    QCOMPARE(m_browser.opened(), plan.size());
}

// The loopback port that took the answer listens no more.
void tst_Session::answerPortClosesOnceAnswered()
{
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
    QCOMPARE(session->status(), Session::SignedIn);
    QTRY_VERIFY(!m_browser.report(0).isEmpty());
    const QUrl landed(m_browser.report(0).value(u"landed"_s).toString());
    QCOMPARE(landed.host(), u"127.0.0.1"_s);
    QCOMPARE(landed.path(), u"/session-test/callback"_s);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(landed.port()));
    QVERIFY(!socket.waitForConnected(5000));
    QCOMPARE(socket.error(), QAbstractSocket::ConnectionRefusedError);
}

// A redirect URI with a port, for providers that match it exactly: each
// sign-in listens on that port, and lets it go when it ends.
void tst_Session::fixedLoopbackPort()
{
    quint16 port;
    {
        QTcpServer free;
        QVERIFY(free.listen(QHostAddress::LocalHost));
        port = free.serverPort();
    }
    const QString uri = u"http://127.0.0.1:%1/fixed-port/callback"_s.arg(port);
    m_sample.authorization->registerClient(u"fixed-port-test"_s, uri);
    std::unique_ptr<Session> session = newSession();
    session->setClientId(u"fixed-port-test"_s);
    session->setRedirectUri(QUrl(uri));
    session->setRemember(false);
    AuthenticationState *state = AuthenticationState::get();

    for (const QJsonObject &person : { ada, grace }) {
        QVERIFY(signIn(session.get(), planOf({ QJsonArray{ person } })));
        QCOMPARE(session->status(), Session::SignedIn);
        QTRY_COMPARE(state->userName(), person.value(u"user"_s).toString());
        QTRY_VERIFY(!m_browser.report(0).isEmpty());
        const QUrl landed(m_browser.report(0).value(u"landed"_s).toString());
        QCOMPARE(landed.port(), int(port));
        QCOMPARE(QUrlQuery(QUrl(m_browser.report(0).value(u"opened"_s).toString()))
                         .queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded),
                 uri);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!socket.waitForConnected(5000));
        QCOMPARE(socket.error(), QAbstractSocket::ConnectionRefusedError);
        session->signOut();
    }
    QCOMPARE(events(u"authorization refused"_s), 0);
}

// A port that another program holds: the sign-in says so, and opens no
// browser rather than listen elsewhere.
void tst_Session::fixedLoopbackPortTaken()
{
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost));
    std::unique_ptr<Session> session = newSession();
    session->setRedirectUri(
            QUrl(u"http://127.0.0.1:%1/session-test/callback"_s.arg(taken.serverPort())));
    m_browser.setPlan(planOf({ QJsonArray{ ada } }));
    session->signIn();
    QTRY_COMPARE(session->status(), Session::Failed);
    QCOMPARE(session->errorString(),
             u"The sign-in cannot listen on 127.0.0.1:%1; another program uses it"_s.arg(
                     taken.serverPort()));
    QCOMPARE(m_browser.opened(), 0);
}

// The connection to an HTTPS token endpoint is opened while the person is on
// the page, and the code exchange goes on it: one tunnel, not two.
// While the person is on the provider's page, the token endpoint's
// connection and the identity API's open: the code exchange and then the
// profile each go over them.
void tst_Session::connectionsOpenedWhilePageShown()
{
    const QByteArray tokenHost = "signin.session-test.example";
    const QByteArray apiHost = Hv::Local::IdentityProvider::apiHostName();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const Hv::Local::IssuedCertificate issued
            = Hv::Local::IdentityProvider::issueTestCertificate(tokenHost);
    tls.setLocalCertificate(issued.certificate);
    tls.setPrivateKey(issued.privateKey);
    const quint16 port = m_sample.authorization->listenEncrypted(tls);
    QVERIFY(port != 0);
    m_sample.service.routeHost(tokenHost, port);
    // As at an application's start: no connection to the API is open yet.
    AuthenticationState::get()->d_func()->networkAccessManager.clearConnectionCache();
    m_sample.service.clearRecords();

    // The tunnels asked for by the time the person has signed in on the page.
    QByteArrayList tunnelsWhenSignedIn;
    QObject receiver;
    connect(m_sample.authorization.get(), &Hv::Local::AuthorizationServer::event, &receiver,
            [&](const QString &event) {
                if (event.startsWith(u"signed in ada"_s))
                    tunnelsWhenSignedIn = m_sample.service.tunnelTargets();
            });
    std::unique_ptr<Session> session = newSession(true);
    session->setTokenUrl(QUrl("https://"_L1 + QLatin1StringView(tokenHost) + "/token"_L1));
    QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
    QCOMPARE(tunnelsWhenSignedIn.size(), 2);
    QCOMPARE(tunnelsWhenSignedIn.count(tokenHost + ":443"), 1);
    QCOMPARE(tunnelsWhenSignedIn.count(apiHost + ":443"), 1);
    QCOMPARE(session->status(), Session::SignedIn);
    QTRY_COMPARE(AuthenticationState::get()->userId(), u"u-1815-ada"_s);
    QTRY_VERIFY(!AuthenticationState::get()->analyticsId().isEmpty());
    // This API speaks HTTP/1.1: the profile goes over the connection opened
    // early, the analytics id, sent beside it, over a second one.
    const QByteArrayList tunnels = m_sample.service.tunnelTargets();
    QCOMPARE(tunnels.count(tokenHost + ":443"), 1);
    QCOMPARE(tunnels.count(apiHost + ":443"), 2);
    QCOMPARE(events(u"token and refresh token issued to session-test for ada"_s), 1);
}

// A start that finds a sign-in stored opens the identity API's connection
// before the store has answered, and the profile goes over it. Only the fact
// that an entry exists is kept outside the store, and it goes with the entry.
void tst_Session::restoreOpensApiConnection()
{
    const QByteArray apiHost = Hv::Local::IdentityProvider::apiHostName();
    {
        std::unique_ptr<Session> session = newSession();
        QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
        QTRY_VERIFY(!storedEntry(storeKey()).isEmpty());
        QTRY_VERIFY(Hv::StoredMark::isSet(storeKey()));
    }
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessToken(QString());
    QNetworkAccessManager &manager = state->d_func()->networkAccessManager;
    manager.clearConnectionCache();
    m_sample.service.clearRecords();

    auto apiConnections = [&manager, &apiHost] {
        const QList<QNetworkReply *> replies = manager.findChildren<QNetworkReply *>();
        return std::count_if(replies.cbegin(), replies.cend(), [&apiHost](QNetworkReply *reply) {
            return !reply->isFinished() && reply->url().host().toLatin1() == apiHost;
        });
    };
    std::unique_ptr<Session> next = newSession();
    next->restore();
    QCOMPARE(next->status(), Session::Restoring);
    QCOMPARE(apiConnections(), 1);
    QTRY_COMPARE(next->status(), Session::SignedIn);
    QTRY_COMPARE(state->userId(), u"u-1815-ada"_s);
    QTRY_VERIFY(!state->analyticsId().isEmpty());
    QCOMPARE(m_sample.service.tunnelTargets().count(apiHost + ":443"), 2);

    next->signOut();
    QVERIFY(!Hv::StoredMark::isSet(storeKey()));
    QTRY_COMPARE(storedEntry(storeKey()), QByteArray());
    // Nothing stored: the next start opens nothing before it knows.
    manager.clearConnectionCache();
    std::unique_ptr<Session> third = newSession();
    third->restore();
    QCOMPARE(apiConnections(), 0);
    QTRY_COMPARE(third->status(), Session::SignedOut);
}

void tst_Session::refreshBeforeExpiry()
{
    m_sample.authorization->setTokenLifetime(3);
    std::unique_ptr<Session> session = newSession();
    AuthenticationState *state = AuthenticationState::get();
    QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
    QTRY_COMPARE(state->userId(), u"u-1815-ada"_s);
    const QDateTime firstExpiry = session->expiresAt();
    const QString firstToken = state->accessToken();

    // From here on, nothing shows signed out.
    QSignalSpy statuses(session.get(), &Session::statusChanged);
    QStringList userIds;
    QObject receiver;
    connect(state, &AuthenticationState::userInfoChanged, &receiver,
            [&userIds, state] { userIds.append(state->userId()); });
    QTRY_COMPARE_WITH_TIMEOUT(events(u"token refreshed for session-test for ada"_s), 1, 10s);
    QTRY_VERIFY(state->accessToken() != firstToken);
    QTRY_COMPARE(userIds.size(), 1);
    QCOMPARE(userIds, QStringList{ u"u-1815-ada"_s });
    QCOMPARE(statuses.size(), 0);
    QVERIFY(session->expiresAt() > firstExpiry);
    QCOMPARE(m_browser.opened(), 1);
    // The rotated refresh token is the one kept: it refreshes again.
    QTRY_COMPARE_WITH_TIMEOUT(events(u"token refreshed for session-test for ada"_s), 2, 10s);
    QCOMPARE(events(u"refresh token used again"_s), 0);
    QCOMPARE(session->status(), Session::SignedIn);
}

// A client that may have no refresh token: the sign-in ends with its token.
void tst_Session::signInEndsAtExpiry()
{
    m_sample.authorization->registerClient(u"session-online"_s, QLatin1StringView(redirectUri),
                                           false);
    m_sample.authorization->setTokenLifetime(3);
    std::unique_ptr<Session> session = newSession();
    session->setClientId(u"session-online"_s);
    session->setRemember(false);
    QTest::ignoreMessage(QtWarningMsg,
                         "The identity provider issued no refresh token for "
                         "offline_access: the sign-in ends with its access token");
    QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
    QCOMPARE(session->status(), Session::SignedIn);
    QCOMPARE(session->notice(), u"You will need to sign in again when this sign-in ends"_s);
    QTRY_COMPARE(AuthenticationState::get()->userId(), u"u-1815-ada"_s);
    const QDateTime expiry = session->expiresAt();
    QTRY_COMPARE_WITH_TIMEOUT(session->status(), Session::SignedOut, 10s);
    QVERIFY(QDateTime::currentDateTimeUtc() >= expiry);
    QCOMPARE(session->errorString(), u"Your sign-in has ended. Sign in again."_s);
    QCOMPARE(AuthenticationState::get()->accessToken(), QString());
    QCOMPARE(AuthenticationState::get()->userId(), QString());
    QCOMPARE(events(u"token refreshed"_s), 0);
}

void tst_Session::refusedRefreshSignsOut_data()
{
    QTest::addColumn<bool>("reused");
    QTest::newRow("the sign-in revoked through a reused refresh token") << true;
    QTest::newRow("the refresh token expired") << false;
}

void tst_Session::refusedRefreshSignsOut()
{
    QFETCH(bool, reused);
    m_sample.authorization->setTokenLifetime(4);
    if (!reused)
        m_sample.authorization->setRefreshTokenLifetime(1s);
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
    QCOMPARE(session->status(), Session::SignedIn);
    if (reused) {
        // Whoever took the refresh token spends it first.
        QByteArray entry;
        QTRY_VERIFY(!(entry = storedEntry(storeKey())).isEmpty());
        const QString stolen
                = QJsonDocument::fromJson(entry).object().value(u"refreshToken"_s).toString();
        QCOMPARE(HvTest::sendRefreshGrant(m_sample.authorization->tokenUrl(),
                                          QLatin1StringView(clientId), stolen)
                         .status,
                 200);
    }
    QTRY_COMPARE_WITH_TIMEOUT(session->status(), Session::SignedOut, 10s);
    QCOMPARE(session->errorString(),
             u"You were signed out: the identity provider no longer accepts this sign-in. "
             "Sign in again."_s);
    QCOMPARE(AuthenticationState::get()->accessToken(), QString());
    QCOMPARE(AuthenticationState::get()->userId(), QString());
    QCOMPARE(events(u"refresh token used again"_s), reused ? 1 : 0);
    QTRY_COMPARE(storedEntry(storeKey()), QByteArray());
}

void tst_Session::staySignedIn_data()
{
    QTest::addColumn<bool>("expired");
    QTest::newRow("a stored access token with life left") << false;
    QTest::newRow("a stored access token that has expired") << true;
}

void tst_Session::staySignedIn()
{
    QFETCH(bool, expired);
    if (expired)
        m_sample.authorization->setTokenLifetime(2);
    QDateTime expiresAt;
    {
        std::unique_ptr<Session> session = newSession();
        QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
        QCOMPARE(session->status(), Session::SignedIn);
        expiresAt = session->expiresAt();
        QTRY_VERIFY(!storedEntry(storeKey()).isEmpty());
    }
    // The application quits, and starts again.
    delete AuthenticationState::get();
    if (expired)
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTime() > expiresAt, 5s);
    m_events.clear();

    std::unique_ptr<Session> session = newSession();
    session->restore();
    QTRY_COMPARE(session->status(), Session::SignedIn);
    QTRY_COMPARE(AuthenticationState::get()->userId(), u"u-1815-ada"_s);
    QCOMPARE(m_browser.opened(), 1);
    QCOMPARE(events(u"token refreshed"_s), expired ? 1 : 0);
    QCOMPARE(events(u"token issued"_s) + events(u"token and refresh token issued"_s), 0);
}

void tst_Session::signOutRevokesAndForgets()
{
    {
        std::unique_ptr<Session> session = newSession();
        QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
        QTRY_VERIFY(!storedEntry(storeKey()).isEmpty());
        session->signOut();
        QCOMPARE(session->status(), Session::SignedOut);
        QTRY_COMPARE(events(u"refresh token revoked for session-test"_s), 1);
        QTRY_COMPARE(storedEntry(storeKey()), QByteArray());
    }
    delete AuthenticationState::get();
    std::unique_ptr<Session> session = newSession();
    session->restore();
    QTRY_COMPARE(session->status(), Session::SignedOut);
    QCOMPARE(m_browser.opened(), 1);
    QCOMPARE(AuthenticationState::get()->accessToken(), QString());
}

// A locked store (a screen lock, say) hides its entries from QtKeychain,
// which reports them as not found: the restore says the store is locked, and
// the sign-in kept there is back once it is unlocked.
void tst_Session::restoreFromLockedStore()
{
    {
        std::unique_ptr<Session> session = newSession();
        QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
        QTRY_VERIFY(!storedEntry(storeKey()).isEmpty());
    }
    delete AuthenticationState::get();
    QVERIFY(HvTest::lockKeyring());
    const auto unlock = qScopeGuard([] { HvTest::unlockKeyring("session-test-keyring"); });
    m_events.clear();

    std::unique_ptr<Session> session = newSession();
    session->restore();
    QTRY_COMPARE(session->status(), Session::SignedOut);
    QCOMPARE(session->notice(),
             u"The system's secret store is locked, so the sign-in kept there could not be "
             "read. Unlock it and restore, or sign in again."_s);
    QCOMPARE(AuthenticationState::get()->accessToken(), QString());

    QVERIFY(HvTest::unlockKeyring("session-test-keyring"));
    session->restore();
    QTRY_COMPARE(session->status(), Session::SignedIn);
    QTRY_COMPARE(AuthenticationState::get()->userId(), u"u-1815-ada"_s);
    QCOMPARE(m_browser.opened(), 1);
    QCOMPARE(events(u"token issued"_s) + events(u"token and refresh token issued"_s), 0);
}

// With openid, the local provider's ID token and UserInfo say who signed in,
// with no identity REST API: the person stays across a rotation of the
// provider's signing key and comes back at the next start before any
// request.
void tst_Session::openIdPersonWithoutIdentityApi()
{
    m_sample.service.clearRecords();
    const auto newOpenIdSession = [this] {
        std::unique_ptr<Session> session = newSession();
        session->setScope(u"openid profile email offline_access"_s);
        session->setUseIdentityApi(false);
        session->d_func()->keySet.setRefetchInterval(0ms);
        return session;
    };
    m_sample.authorization->setTokenLifetime(4);
    {
        std::unique_ptr<Session> session = newOpenIdSession();
        QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
        QCOMPARE(session->errorString(), QString());
        QCOMPARE(session->status(), Session::SignedIn);
        QCOMPARE(session->subject(), u"u-1815-ada"_s);
        QCOMPARE(session->name(), u"Ada Lovelace"_s);
        QCOMPARE(session->email(), u"ada.lovelace@example.org"_s);
        QVERIFY(session->emailVerified());
        QCOMPARE(session->picture(),
                 m_sample.authorization->issuerUrl().resolved(QUrl(u"/pictures/ada/large.png"_s)));
        QTRY_COMPARE(events(u"userinfo answered for ada"_s), 1);

        // A new signing key: the refresh's ID token is signed with it, and
        // the session finds it in the key set. The refreshed token lasts.
        m_sample.authorization->setTokenLifetime(3600);
        m_sample.authorization->signingKeys().rotate();
        QSignalSpy statuses(session.get(), &Session::statusChanged);
        QTRY_COMPARE_WITH_TIMEOUT(events(u"token refreshed"_s), 1, 10s);
        QTRY_COMPARE(events(u"userinfo answered for ada"_s), 2);
        QCOMPARE(statuses.size(), 0);
        QCOMPARE(session->name(), u"Ada Lovelace"_s);
        QTRY_VERIFY(!storedEntry(storeKey()).isEmpty());
        QCOMPARE(AuthenticationState::get()->userId(), QString());
        QVERIFY(!AuthenticationState::get()->accessToken().isEmpty());
    }
    delete AuthenticationState::get();
    m_events.clear();
    std::unique_ptr<Session> session = newOpenIdSession();
    session->restore();
    QTRY_COMPARE(session->status(), Session::SignedIn);
    QCOMPARE(session->name(), u"Ada Lovelace"_s);
    QCOMPARE(m_events, QStringList());
    // Nothing went to the identity API host.
    QCOMPARE(m_sample.service.requests().size(), 0);
    session->signOut();
    QTRY_COMPARE(events(u"refresh token revoked for session-test"_s), 1);
}

// The API refuses the token: one refresh is tried, then the session says so.
void tst_Session::profileRefused()
{
    Hv::Local::ScriptedResponse refusal
            = Hv::Local::ScriptedResponse::json(R"({"error":"invalid_token"})", 401);
    m_sample.service.setResponse(Hv::Local::profilePath, refusal);
    const QRegularExpression warning(u"^Failed to retrieve user profile information, reply error: "
                                     "QNetworkReply::AuthenticationRequiredError"_s);
    QTest::ignoreMessage(QtWarningMsg, warning);
    QTest::ignoreMessage(QtWarningMsg, warning);
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
    QTRY_COMPARE(session->errorString(), u"The identity service did not return your profile"_s);
    QCOMPARE(events(u"token refreshed for session-test for ada"_s), 1);
    QCOMPARE(session->status(), Session::SignedIn);
}

void tst_Session::refusedTokenWithoutRefreshToken_data()
{
    QTest::addColumn<int>("profileStatus");
    QTest::addColumn<QString>("replyError");
    QTest::addColumn<bool>("staysSignedIn");

    QTest::newRow("the token refused: the sign-in ends")
            << 401 << u"AuthenticationRequiredError"_s << false;
    QTest::newRow("the identity API failing: the sign-in stays")
            << 500 << u"InternalServerError"_s << true;
}

// A stored access token with no refresh token beside it: where the identity
// API refuses it, nothing can renew it, and the sign-in ends with its entry;
// where the API merely fails, the person stays signed in.
void tst_Session::refusedTokenWithoutRefreshToken()
{
    QFETCH(int, profileStatus);
    QFETCH(QString, replyError);
    QFETCH(bool, staysSignedIn);

    const auto newSessionWithoutRefreshToken = [this] {
        std::unique_ptr<Session> session = newSession();
        session->setScope(u"profile"_s);
        return session;
    };
    {
        std::unique_ptr<Session> session = newSessionWithoutRefreshToken();
        QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
        QTRY_VERIFY(!storedAccessToken().isEmpty());
        QCOMPARE(QJsonDocument::fromJson(storedEntry(storeKey()))
                         .object()
                         .value(u"refreshToken"_s)
                         .toString(),
                 QString());
    }
    delete AuthenticationState::get();
    m_sample.service.setResponse(
            Hv::Local::profilePath,
            Hv::Local::ScriptedResponse::json(R"({"error":"invalid_token"})", profileStatus));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(u"^Failed to retrieve user profile information, "
                                            "reply error: QNetworkReply::"_s
                                            + replyError));
    if (!staysSignedIn) {
        QTest::ignoreMessage(QtWarningMsg,
                             "The identity API refused the access token, and no refresh token "
                             "can renew it");
    }

    std::unique_ptr<Session> session = newSessionWithoutRefreshToken();
    session->restore();
    if (staysSignedIn) {
        QTRY_COMPARE(session->errorString(), u"The identity service did not return your profile"_s);
        QCOMPARE(session->status(), Session::SignedIn);
        QVERIFY(!storedAccessToken().isEmpty());
    } else {
        QTRY_COMPARE(session->status(), Session::SignedOut);
        QCOMPARE(session->errorString(),
                 u"You were signed out: the identity provider no longer accepts this sign-in. "
                 "Sign in again."_s);
        QCOMPARE(AuthenticationState::get()->accessToken(), QString());
        QTRY_COMPARE(storedEntry(storeKey()), QByteArray());
    }
}

std::unique_ptr<Instance> tst_Session::startInstance(const QStringList &options,
                                                     const QProcessEnvironment &environment)
{
    const QStringList arguments{ m_sample.authorization->issuerUrl().toString(),
                                 QLatin1StringView(clientId), QLatin1StringView(redirectUri),
                                 QString::number(m_sample.service.proxyPort()), m_caFile };
    return std::make_unique<Instance>(arguments + options, environment);
}

std::unique_ptr<Instance> tst_Session::startInstance(const QStringList &options)
{
    return startInstance(options, m_browser.environment());
}

QByteArray tst_Session::storedAccessToken() const
{
    return QJsonDocument::fromJson(storedEntry(storeKey()))
            .object()
            .value(u"accessToken"_s)
            .toString()
            .toUtf8();
}

void tst_Session::instancesShareRefreshes_data()
{
    QTest::addColumn<QList<QStringList>>("instances");

    // Without the spread, as instances that restored at once would refresh
    // were the spread ever too small.
    const QStringList atOnce{ u"--no-spread"_s };
    QTest::newRow("two instances at once") << QList<QStringList>{ atOnce, atOnce };
    QTest::newRow("three instances at once") << QList<QStringList>{ atOnce, atOnce, atOnce };
    // The second refreshes at half the token's life; the first only at its
    // end, with the refresh token that the second has spent by then.
    QTest::newRow("one instance with an older token")
            << QList<QStringList>{ atOnce + QStringList{ u"--lead"_s, u"0"_s }, atOnce };
}

// Instances of one application that restored the same sign-in refresh in
// turn: each spent refresh token is used once, and all of them stay signed
// in with the newest token.
void tst_Session::instancesShareRefreshes()
{
    QFETCH(QList<QStringList>, instances);

    m_sample.authorization->setTokenLifetime(6);
    {
        std::unique_ptr<Session> session = newSession();
        QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
        QCOMPARE(session->status(), Session::SignedIn);
        QTRY_VERIFY(!storedEntry(storeKey()).isEmpty());
    }
    m_events.clear();
    std::vector<std::unique_ptr<Instance>> running;
    for (const QStringList &options : std::as_const(instances))
        running.push_back(startInstance(options));
    for (const auto &instance : running)
        QTRY_VERIFY(instance->signedIn());

    // Two rounds of refreshes, each due for all of them at once.
    QTRY_VERIFY_WITH_TIMEOUT(events(u"token refreshed for session-test for ada"_s) >= 2, 20s);
    QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(running.cbegin(), running.cend(),
                        [this](const auto &instance) {
                            return instance->token
                                    == fingerprint(QString::fromUtf8(storedAccessToken()));
                        }),
            30s);
    QCOMPARE(events(u"refresh token used again"_s), 0);
    for (const auto &instance : running) {
        QVERIFY(instance->signedIn());
        QVERIFY(!instance->everSignedOut());
    }
}

void tst_Session::quitRightAfterAChange_data()
{
    QTest::addColumn<bool>("firstSignIn");

    QTest::newRow("the first sign-in") << true;
    QTest::newRow("a refresh at start") << false;
}

// An application that quits in the same event-loop turn as its sign-in
// changes keeps the change: the next start restores the new tokens.
void tst_Session::quitRightAfterAChange()
{
    QFETCH(bool, firstSignIn);

    if (firstSignIn) {
        m_browser.setPlan(planOf({ QJsonArray{ ada } }));
        Instance first({ m_sample.authorization->issuerUrl().toString(),
                         QLatin1StringView(clientId), QLatin1StringView(redirectUri),
                         QString::number(m_sample.service.proxyPort()), m_caFile, u"--sign-in"_s,
                         u"--quit-when-signed-in"_s },
                       m_browser.environment());
        QTRY_COMPARE_WITH_TIMEOUT(first.process.state(), QProcess::NotRunning, 60s);
        QCOMPARE(first.process.exitCode(), 0);
        QVERIFY(first.signedIn());
        // The browser ends its WebDriver session by itself.
        QTRY_VERIFY_WITH_TIMEOUT(!m_browser.report(0).isEmpty(), 30s);
    } else {
        m_sample.authorization->setTokenLifetime(2);
        QDateTime expiresAt;
        {
            std::unique_ptr<Session> session = newSession();
            QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
            expiresAt = session->expiresAt();
            QTRY_VERIFY(!storedEntry(storeKey()).isEmpty());
        }
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTime() > expiresAt, 5s);
        m_sample.authorization->setTokenLifetime(3600);
        m_events.clear();
        std::unique_ptr<Instance> refreshing = startInstance({ u"--quit-when-signed-in"_s });
        QTRY_COMPARE_WITH_TIMEOUT(refreshing->process.state(), QProcess::NotRunning, 20s);
        QCOMPARE(refreshing->process.exitCode(), 0);
        QCOMPARE(events(u"token refreshed for session-test for ada"_s), 1);
    }
    QVERIFY(!storedEntry(storeKey()).isEmpty());

    m_events.clear();
    std::unique_ptr<Instance> next = startInstance({});
    QTRY_VERIFY(next->signedIn());
    QCOMPARE(next->token, fingerprint(QString::fromUtf8(storedAccessToken())));
    QCOMPARE(events(u"refresh token used again"_s), 0);
    QCOMPARE(events(u"token refreshed"_s), 0);
}

// A sign-out just before the application quits still reaches the provider.
void tst_Session::signOutThenQuit()
{
    {
        std::unique_ptr<Session> session = newSession();
        QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
        QTRY_VERIFY(!storedEntry(storeKey()).isEmpty());
    }
    const QString refreshToken = QJsonDocument::fromJson(storedEntry(storeKey()))
                                         .object()
                                         .value(u"refreshToken"_s)
                                         .toString();
    QVERIFY(!refreshToken.isEmpty());
    std::unique_ptr<Instance> instance = startInstance({});
    QTRY_VERIFY(instance->signedIn());
    instance->process.write("sign-out-and-quit\n");
    QTRY_COMPARE_WITH_TIMEOUT(instance->process.state(), QProcess::NotRunning, 20s);
    QCOMPARE(instance->process.exitCode(), 0);
    QCOMPARE(events(u"refresh token revoked for session-test"_s), 1);
    QCOMPARE(storedEntry(storeKey()), QByteArray());

    const HvTest::RefreshAnswer revoked = HvTest::sendRefreshGrant(
            m_sample.authorization->tokenUrl(), QLatin1StringView(clientId), refreshToken);
    QCOMPARE(revoked.status, 400);
    QVERIFY(revoked.body.contains("invalid_grant"));
}

void tst_Session::quitWithRevocationNeverAnswered_data()
{
    QTest::addColumn<QStringList>("options");

    QTest::newRow("the session on main()'s stack") << QStringList();
    QTest::newRow("the session a child of the application object")
            << QStringList{ u"--child-of-application"_s };
}

// A quit ends within its bound while a revocation is never answered, even
// where the session outlives the application object.
void tst_Session::quitWithRevocationNeverAnswered()
{
    QFETCH(QStringList, options);

    {
        std::unique_ptr<Session> session = newSession();
        QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
        QTRY_VERIFY(!storedEntry(storeKey()).isEmpty());
    }
    // Takes the connection and the request, and never answers.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QList<QTcpSocket *> held;
    connect(&silent, &QTcpServer::pendingConnectionAvailable, this, [&silent, &held] {
        while (QTcpSocket *socket = silent.nextPendingConnection())
            held.append(socket);
    });
    const QString revocation = u"http://127.0.0.1:%1/revoke"_s.arg(silent.serverPort());
    // What a session that outlives the application object lets go, Qt's
    // network thread frees no more: the process ends.
    const QProcessEnvironment environment = options.contains(u"--child-of-application"_s)
            ? withSanitizerOptions(m_browser.environment(), u"detect_leaks=0"_s)
            : m_browser.environment();
    std::unique_ptr<Instance> instance = startInstance(
            QStringList{ u"--revocation-url"_s, revocation } + options, environment);
    QTRY_VERIFY(instance->signedIn());
    instance->process.write("sign-out-and-quit\n");
    QTRY_VERIFY(!held.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(instance->process.state(), QProcess::NotRunning, 30s);
    QCOMPARE(instance->process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(instance->process.exitCode(), 0);
    QCOMPARE(storedEntry(storeKey()), QByteArray());
}

void tst_Session::refreshLockHolder_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("takenOver");

    QTest::newRow("stopped, as by Ctrl-Z or a debugger: waited for")
            << QStringList() << SIGSTOP << false;
    QTest::newRow("ended: taken over") << QStringList() << SIGKILL << true;
    // The lock then lives in the user's runtime directory.
    QTest::newRow("stopped, without a cache directory: waited for")
            << QStringList{ u"--no-cache-directory"_s } << SIGSTOP << false;
}

// The refresh token of a sign-in whose lock another instance holds is
// never spent while that instance lives, though stopped: it may have spent
// it already, and the provider would end the sign-in for everyone. The
// waiting instance says so, and ends at the token's expiry, with the entry
// kept. A holder whose process has ended is taken over.
void tst_Session::refreshLockHolder()
{
    QFETCH(QStringList, options);
    QFETCH(int, signal);
    QFETCH(bool, takenOver);

    m_sample.authorization->setTokenLifetime(24);
    {
        std::unique_ptr<Session> session = newSession();
        QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
        QTRY_VERIFY(!storedEntry(storeKey()).isEmpty());
    }
    m_events.clear();
    std::unique_ptr<Instance> holder = startInstance(options);
    QTRY_VERIFY(holder->signedIn());
    holder->process.write("hold-refresh-lock\n");
    QTRY_VERIFY(holder->holdsRefreshLock);
    const auto holderId = pid_t(holder->process.processId());
    QCOMPARE(::kill(holderId, signal), 0);

    std::unique_ptr<Instance> waiting = startInstance(options + QStringList{ u"--no-spread"_s });
    QTRY_VERIFY(waiting->signedIn());
    if (takenOver) {
        QTRY_COMPARE_WITH_TIMEOUT(events(u"token refreshed for session-test for ada"_s), 1, 30s);
        QTRY_COMPARE(waiting->token, fingerprint(QString::fromUtf8(storedAccessToken())));
        QVERIFY(waiting->signedIn());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(
                waiting->notice,
                u"Another instance of this application is renewing your sign-in; waiting for it"_s,
                30s);
        QTRY_VERIFY_WITH_TIMEOUT(waiting->everSignedOut(), 30s);
        QCOMPARE(events(u"token refreshed for session-test for ada"_s), 0);
        QVERIFY(!storedEntry(storeKey()).isEmpty());
    }
    QCOMPARE(events(u"refresh token used again"_s), 0);
    if (signal == SIGSTOP)
        QCOMPARE(::kill(holderId, SIGCONT), 0);
}

void tst_Session::clockJumps_data()
{
    QTest::addColumn<QByteArray>("offset");
    QTest::addColumn<int>("tokenLifetime");

    // The refresh is due in half an hour by the monotonic clock, and now by
    // the wall clock.
    QTest::newRow("ahead by two hours, as after a suspend") << "+7200"_ba << 3600;
    // The refresh is due in 15 s, and in half an hour by the wall clock.
    QTest::newRow("back by half an hour") << "-1800"_ba << 30;
}

// The wall clock of an instance jumps while it is signed in: it refreshes
// when the token is really due, neither an hour late nor never.
void tst_Session::clockJumps()
{
#ifndef HV_LIBFAKETIME
    QSKIP("needs libfaketime");
#else
    QFETCH(QByteArray, offset);
    QFETCH(int, tokenLifetime);

    m_sample.authorization->setTokenLifetime(tokenLifetime);
    {
        std::unique_ptr<Session> session = newSession();
        QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
        QTRY_VERIFY(!storedEntry(storeKey()).isEmpty());
    }
    m_sample.authorization->setTokenLifetime(3600);
    m_events.clear();

    QTemporaryDir clock;
    QVERIFY(clock.isValid());
    // Replaced whole, as libfaketime reads it at every clock call.
    const QString offsetFile = clock.filePath(u"offset"_s);
    auto setOffset = [&offsetFile](const QByteArray &value) {
        QSaveFile file(offsetFile);
        return file.open(QIODevice::WriteOnly) && file.write(value + '\n') > 0 && file.commit();
    };
    QVERIFY(setOffset("+0"));
    // libfaketime comes before the sanitizer's runtime, which by default
    // asks to be first.
    QProcessEnvironment environment
            = withSanitizerOptions(m_browser.environment(), u"verify_asan_link_order=0"_s);
    environment.insert(u"LD_PRELOAD"_s, QStringLiteral(HV_LIBFAKETIME));
    environment.insert(u"FAKETIME_TIMESTAMP_FILE"_s, offsetFile);
    environment.insert(u"FAKETIME_NO_CACHE"_s, u"1"_s);
    environment.insert(u"FAKETIME_DONT_FAKE_MONOTONIC"_s, u"1"_s);
    std::unique_ptr<Instance> instance = startInstance({ u"--no-spread"_s }, environment);
    QTRY_VERIFY(instance->signedIn());
    QVERIFY(setOffset(offset));
    QTRY_COMPARE_WITH_TIMEOUT(events(u"token refreshed for session-test for ada"_s), 1, 40s);
    QTRY_COMPARE(instance->token, fingerprint(QString::fromUtf8(storedAccessToken())));
    QVERIFY(instance->signedIn());
    QVERIFY(!instance->everSignedOut());
#endif
}

// SIGTERM, turned into quit() as the reference shows, ends the application
// the way a closed window does: through aboutToQuit, with its exit code.
void tst_Session::terminateQuits()
{
    {
        std::unique_ptr<Session> session = newSession();
        QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
        QTRY_VERIFY(!storedEntry(storeKey()).isEmpty());
    }
    std::unique_ptr<Instance> instance = startInstance({ u"--quit-on-sigterm"_s });
    QTRY_VERIFY(instance->signedIn());
    QCOMPARE(::kill(pid_t(instance->process.processId()), SIGTERM), 0);
    QTRY_COMPARE(instance->process.state(), QProcess::NotRunning);
    QCOMPARE(instance->process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(instance->process.exitCode(), 0);
    QVERIFY(!storedEntry(storeKey()).isEmpty());
}

// Without a secret store the sign-in lasts for the run, says so, and
// writes nothing secret to disk.
void tst_Session::withoutSecretStore()
{
    if (!m_withoutSecretStore)
        QSKIP("needs a run without a D-Bus session (ctest session-without-secret-store)");
    std::unique_ptr<Session> session = newSession();
    QVERIFY(signIn(session.get(), planOf({ QJsonArray{ ada } })));
    QCOMPARE(session->status(), Session::SignedIn);
    QTRY_COMPARE(session->notice(),
                 u"The system's secret store cannot be reached: you stay signed in for this "
                 "run only."_s);
    const QByteArray token = AuthenticationState::get()->accessToken().toLatin1();
    QVERIFY(!token.isEmpty());
    QDirIterator files(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray content = file.readAll();
            QVERIFY2(!content.contains(token) && !content.contains("refreshToken"),
                     qPrintable(file.fileName()));
        }
    }
    session.reset();
    delete AuthenticationState::get();
    session = newSession();
    session->restore();
    QTRY_COMPARE(session->status(), Session::SignedOut);
}

HV_TEST_GUILESS_MAIN(tst_Session)

#include "tst_session.moc"
