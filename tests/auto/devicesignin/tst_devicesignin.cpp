// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Signing in on another device (RFC 8628): the local provider's rules, over
// HTTP; a Session against it, with Chromium as the phone on which the
// person approves; and the QR code, read back from the screen by zbarimg.

#include "identityprovider.h"
#include "outboundguard.h"
#include "sampleprovider.h"

#include <HVAuthentication/authenticationstate.h>
#include <HVAuthenticationSession/session.h>

#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qscopeguard.h>
#include <QtCore/qtemporarydir.h>
#include <QtCore/qurlquery.h>
#include <QtGui/qguiapplication.h>
#include <QtHttpServer/qhttpserver.h>
#include <QtHttpServer/qhttpserverrequest.h>
#include <QtHttpServer/qhttpserverresponse.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qtcpserver.h>
#include <QtNetwork/qtcpsocket.h>
#include <QtQml/qqmlapplicationengine.h>
#include <QtQml/qqmlcomponent.h>
#include <QtQml/qqmlengine.h>
#include <QtQuick/qquickitem.h>
#include <QtQuick/qquickitemgrabresult.h>
#include <QtQuick/qquickview.h>
#include <QtQuick/qquickwindow.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Hv::Session;

namespace {

constexpr auto clientId = "tv-example";
// The device page's form, filled in by ada to allow the device.
constexpr char approvedByAda[] = "&username=ada&password=analytical-engine&action=approve";

struct Reply
{
    int status = 0;
    QJsonObject json;
    QByteArray body;
};

} // namespace

class tst_DeviceSignIn : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    // The provider's side.
    void userCodes();
    void pollAnswers_data();
    void pollAnswers();
    void slowDownLengthensTheInterval();
    void wrongUserCodesAreLimited();
    void wrongUserCodesAreLimitedByNetwork();
    void pagePasswords_data();
    void pagePasswords();
    void waitingCodesAreBounded();
    void pageTakesCodes_data();
    void pageTakesCodes();
    void wrongUserCodeLimitEnds();
    void pageRefusesForms_data();
    void pageRefusesForms();
    void pageShowsTheCodeAsText();
    void unknownClientGetsNoCode();
    // A Session, with Chromium as the phone.
    void signInOnAnotherDevice_data();
    void signInOnAnotherDevice();
    void codeExpires();
    void cancelStopsPolling();
    void signedInStaysSignedInWhenItFails();
    void pollingInterval_data();
    void pollingInterval();
    // The QR code.
    void verificationCodeReadsBack_data();
    void verificationCodeReadsBack();
    void exampleQrCode_data();
    void exampleQrCode();

private:
    Reply post(const QUrl &url, const QByteArray &form);
    QJsonObject deviceCode();
    // The error of a poll for code's device code; empty where it is
    // granted.
    QString pollError(const QJsonObject &code);
    Reply poll(const QString &deviceCode);
    // The phone: Chromium through WebDriver on the verification page.
    QJsonObject phone(const QUrl &url, const QString &action, const QStringList &wrongCodes = {},
                      const QString &password = {});
    void configure(Session &session);
    // The text that zbarimg reads from the QR code as code draws it, or
    // empty; and the size of the image drawn.
    static QString readBack(QQuickItem *code, QSize *drawnSize = nullptr);

    HvTest::SampleProvider m_provider;
    QNetworkAccessManager m_manager;
};

void tst_DeviceSignIn::initTestCase()
{
    const QString error = m_provider.start(QLatin1StringView(clientId),
                                           u"http://127.0.0.1/tv-example/callback"_s);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_provider.service.configureClient();
    m_manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void tst_DeviceSignIn::init()
{
    QTest::failOnWarning();
    m_provider.authorization->setDeviceInterval(1s);
    m_provider.authorization->setDeviceCodeLifetime(600s);
    m_provider.authorization->setWrongUserCodeLimit(5);
    m_provider.authorization->setMaxWaitingDeviceCodes(1000);
    m_provider.authorization->setTokenLifetime(3600);
}

void tst_DeviceSignIn::cleanup()
{
    Hv::AuthenticationState::get()->setAccessToken(QString());
}

Reply tst_DeviceSignIn::post(const QUrl &url, const QByteArray &form)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded"_ba);
    std::unique_ptr<QNetworkReply> reply(m_manager.post(request, form));
    if (!QTest::qWaitFor([&reply] { return reply->isFinished(); }, 10000))
        return {};
    const QByteArray body = reply->readAll();
    return { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
             QJsonDocument::fromJson(body).object(), body };
}

QJsonObject tst_DeviceSignIn::deviceCode()
{
    return post(m_provider.authorization->deviceAuthorizationUrl(),
                "client_id="_ba + clientId + "&scope=profile+offline_access")
            .json;
}

QString tst_DeviceSignIn::pollError(const QJsonObject &code)
{
    return poll(code.value(u"device_code"_s).toString()).json.value(u"error"_s).toString();
}

Reply tst_DeviceSignIn::poll(const QString &deviceCode)
{
    return post(m_provider.authorization->tokenUrl(),
                "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id="_ba
                        + clientId + "&device_code=" + QUrl::toPercentEncoding(deviceCode));
}

// Eight letters from twenty consonants, shown in two groups of four, each
// code another one.
void tst_DeviceSignIn::userCodes()
{
    static const QRegularExpression form(
            u"^[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}$"_s);
    QSet<QString> seen;
    QSet<QChar> letters;
    for (int i = 0; i < 300; ++i) {
        const QJsonObject answer = deviceCode();
        const QString userCode = answer.value(u"user_code"_s).toString();
        QVERIFY2(form.match(userCode).hasMatch(), qPrintable(userCode));
        QVERIFY(!seen.contains(userCode));
        seen.insert(userCode);
        for (const QChar c : userCode)
            letters.insert(c);
        QCOMPARE(QUrlQuery(QUrl(answer.value(u"verification_uri_complete"_s).toString()))
                         .queryItemValue(u"user_code"_s),
                 userCode);
    }
    // All twenty are in use, not a few of them.
    QCOMPARE(letters.size(), 21); // with the dash
}

void tst_DeviceSignIn::pollAnswers_data()
{
    QTest::addColumn<QString>("personDoes");
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("nothing yet") << u"nothing"_s << QStringList{ u"authorization_pending"_s };
    QTest::newRow("approves: tokens once, then the code is spent")
            << u"approve"_s << QStringList{ QString(), u"invalid_grant"_s };
    QTest::newRow("denies: access_denied once, then the code is gone")
            << u"deny"_s << QStringList{ u"access_denied"_s, u"invalid_grant"_s };
    QTest::newRow("lets it expire") << u"expire"_s << QStringList{ u"expired_token"_s };
    QTest::newRow("another client's device code")
            << u"other client"_s << QStringList{ u"invalid_grant"_s };
}

// The token endpoint's answers to a device's polls (RFC 8628, section 3.5),
// a poll per interval.
void tst_DeviceSignIn::pollAnswers()
{
    QFETCH(QString, personDoes);
    QFETCH(QStringList, errors);

    m_provider.authorization->setDeviceInterval(0s);
    if (personDoes == "expire"_L1)
        m_provider.authorization->setDeviceCodeLifetime(0s);
    const QJsonObject code = deviceCode();
    QString deviceCode = code.value(u"device_code"_s).toString();
    QVERIFY(!deviceCode.isEmpty());
    const QString userCode = code.value(u"user_code"_s).toString();
    const QUrl page = m_provider.authorization->verificationUrl();
    if (personDoes == "approve"_L1) {
        QVERIFY(post(page, "user_code=" + userCode.toLatin1() + approvedByAda)
                        .body.contains("id=\"done\""));
    } else if (personDoes == "deny"_L1) {
        QCOMPARE(post(page,
                      "user_code=" + userCode.toLatin1()
                              + "&username=ada&password=analytical-engine&action=deny")
                         .status,
                 200);
    } else if (personDoes == "other client"_L1) {
        m_provider.authorization->registerClient(u"another"_s, u"http://127.0.0.1/x"_s);
        deviceCode = post(m_provider.authorization->deviceAuthorizationUrl(), "client_id=another")
                             .json.value(u"device_code"_s)
                             .toString();
    }
    for (const QString &error : std::as_const(errors)) {
        const Reply answer = poll(deviceCode);
        if (error.isEmpty()) {
            QCOMPARE(answer.status, 200);
            QVERIFY(!answer.json.value(u"access_token"_s).toString().isEmpty());
            QVERIFY(!answer.json.value(u"refresh_token"_s).toString().isEmpty());
        } else {
            QCOMPARE(answer.status, 400);
            QCOMPARE(answer.json.value(u"error"_s).toString(), error);
        }
    }
}

// Polling faster than the interval gets slow_down, and from then on the
// interval is 5 s longer: a poll after the old interval is still too soon.
void tst_DeviceSignIn::slowDownLengthensTheInterval()
{
    const QString deviceCode = this->deviceCode().value(u"device_code"_s).toString();
    QCOMPARE(poll(deviceCode).json.value(u"error"_s).toString(), u"authorization_pending"_s);
    QCOMPARE(poll(deviceCode).json.value(u"error"_s).toString(), u"slow_down"_s);
    // What is tested is time itself: the old interval of 1 s, and a little.
    QTest::qWait(1300);
    QCOMPARE(poll(deviceCode).json.value(u"error"_s).toString(), u"slow_down"_s);
}

// Wrong codes from one address are limited (RFC 8628, section 5.1): past
// the limit, even the right code is refused for a while, and the device
// hears nothing but authorization_pending.
void tst_DeviceSignIn::wrongUserCodesAreLimited()
{
    m_provider.authorization->setDeviceInterval(0s);
    m_provider.authorization->setWrongUserCodeLimit(3);
    const QJsonObject code = deviceCode();
    const QUrl page = m_provider.authorization->verificationUrl();
    // Written as a person might: lower case, without the dash.
    const QByteArray right
            = code.value(u"user_code"_s).toString().toLower().remove(u'-').toLatin1();
    for (int i = 0; i < 3; ++i) {
        const Reply wrong = post(page, "user_code=BBBBBBBB"_ba + approvedByAda);
        QCOMPARE(wrong.status, 200);
        QVERIFY(wrong.body.contains("This code is not right"));
    }
    const Reply limited = post(page, "user_code=" + right + approvedByAda);
    QCOMPARE(limited.status, 429);
    QVERIFY(limited.body.contains("Too many wrong codes"));
    QCOMPARE(pollError(code), u"authorization_pending"_s);
}

namespace {

// The page's form from another address of this host's loopback network.
Reply postFrom(const QHostAddress &from, const QUrl &url, const QByteArray &form)
{
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    if (!socket.bind(from))
        return {};
    socket.connectToHost(QHostAddress::LocalHost, quint16(url.port()));
    if (!socket.waitForConnected())
        return {};
    socket.write("POST " + url.path().toLatin1()
                 + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
                   "Content-Length: "
                 + QByteArray::number(form.size()) + "\r\n\r\n" + form);
    QByteArray answer;
    if (!QTest::qWaitFor(
                [&] {
                    answer += socket.readAll();
                    return socket.state() == QAbstractSocket::UnconnectedState
                            || answer.contains("</html>");
                },
                10000)) {
        return {};
    }
    const int status = answer.mid(9, 3).toInt();
    return { status, {}, answer.mid(answer.indexOf("\r\n\r\n") + 4) };
}

} // namespace

// The wrong-code limit holds for the whole network of an address, not for
// the address alone: loopback has sixteen million of them. (127.0.1.0/24:
// the other tests' wrong codes count for 127.0.0.1's network.)
void tst_DeviceSignIn::wrongUserCodesAreLimitedByNetwork()
{
    m_provider.authorization->setDeviceInterval(0s);
    m_provider.authorization->setWrongUserCodeLimit(3);
    const QJsonObject code = deviceCode();
    const QUrl page = m_provider.authorization->verificationUrl();
    for (int i = 0; i < 3; ++i) {
        const Reply wrong = postFrom(QHostAddress(u"127.0.1.%1"_s.arg(2 + i)), page,
                                     "user_code=BBBBBBBB"_ba + approvedByAda);
        QCOMPARE(wrong.status, 200);
        QVERIFY(wrong.body.contains("This code is not right"));
    }
    const Reply limited = postFrom(QHostAddress(u"127.0.1.9"_s), page,
                                   "user_code=" + code.value(u"user_code"_s).toString().toLatin1()
                                           + approvedByAda);
    QCOMPARE(limited.status, 429);
    QCOMPARE(pollError(code), u"authorization_pending"_s);
}

void tst_DeviceSignIn::pagePasswords_data()
{
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("lastStatus");
    QTest::addColumn<QByteArray>("lastPage");
    QTest::addColumn<QString>("pollError");

    // As on the sign-in page: past the limit, the code is denied.
    QTest::newRow("wrong passwords, to the limit")
            << "&username=ada&password=guess&action=approve"_ba
            << Hv::Local::DeviceGrants::maxWrongPasswords << 403 << "Too many failed attempts"_ba
            << u"access_denied"_s;
    // Whoever knows a code cannot cancel someone else's sign-in with it.
    QTest::newRow("deny without signing in")
            << "&action=deny"_ba << 1 << 200 << "The user name or the password is not right."_ba
            << u"authorization_pending"_s;
}

// Allowing and denying on the device page both take the person's password,
// and a code takes a bounded number of wrong ones.
void tst_DeviceSignIn::pagePasswords()
{
    QFETCH(QByteArray, form);
    QFETCH(int, times);
    QFETCH(int, lastStatus);
    QFETCH(QByteArray, lastPage);
    QFETCH(QString, pollError);

    m_provider.authorization->setDeviceInterval(0s);
    const QJsonObject code = deviceCode();
    const QByteArray userCode = code.value(u"user_code"_s).toString().toLatin1();
    const QUrl page = m_provider.authorization->verificationUrl();
    for (int i = 1; i < times; ++i) {
        const Reply wrong = post(page, "user_code=" + userCode + form);
        QCOMPARE(wrong.status, 200);
        QVERIFY(wrong.body.contains("The user name or the password is not right."));
    }
    const Reply last = post(page, "user_code=" + userCode + form);
    QCOMPARE(last.status, lastStatus);
    QVERIFY(last.body.contains(lastPage));
    QCOMPARE(this->pollError(code), pollError);
}

// One client holds a bounded number of waiting codes (RFC 8628, section
// 5.1: the more there are, the likelier a guess is right).
void tst_DeviceSignIn::waitingCodesAreBounded()
{
    m_provider.authorization->registerClient(u"crowded"_s, u"http://127.0.0.1/crowded"_s);
    m_provider.authorization->setMaxWaitingDeviceCodes(20);
    const QUrl endpoint = m_provider.authorization->deviceAuthorizationUrl();
    for (int i = 0; i < 20; ++i)
        QCOMPARE(post(endpoint, "client_id=crowded").status, 200);
    const Reply refused = post(endpoint, "client_id=crowded");
    QCOMPARE(refused.status, 429);
    QCOMPARE(refused.json.value(u"error"_s).toString(), u"slow_down"_s);
    // Another client's are its own.
    m_provider.authorization->registerClient(u"uncrowded"_s, u"http://127.0.0.1/uncrowded"_s);
    QCOMPARE(post(endpoint, "client_id=uncrowded").status, 200);
}

void tst_DeviceSignIn::pageTakesCodes_data()
{
    QTest::addColumn<bool>("typedAsAPersonMight");
    QTest::addColumn<bool>("expired");
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("pollError");

    QTest::newRow("as shown") << false << false << "id=\"done\""_ba << QString();
    QTest::newRow("in lower case, without the dash")
            << true << false << "id=\"done\""_ba << QString();
    QTest::newRow("expired") << false << true << "This code is not right, or it has expired"_ba
                             << u"expired_token"_s;
}

// The page takes a code as a person types it, and never one that has
// expired: the page and the device agree.
void tst_DeviceSignIn::pageTakesCodes()
{
    QFETCH(bool, typedAsAPersonMight);
    QFETCH(bool, expired);
    QFETCH(QByteArray, page);
    QFETCH(QString, pollError);

    m_provider.authorization->setDeviceInterval(0s);
    if (expired)
        m_provider.authorization->setDeviceCodeLifetime(0s);
    const QJsonObject code = deviceCode();
    QString userCode = code.value(u"user_code"_s).toString();
    if (typedAsAPersonMight)
        userCode = userCode.toLower().remove(u'-');
    // From a network of its own: the expired code counts as a wrong one.
    const Reply answer
            = postFrom(QHostAddress(u"127.0.3.1"_s), m_provider.authorization->verificationUrl(),
                       "user_code=" + userCode.toLatin1() + approvedByAda);
    QCOMPARE(answer.status, 200);
    QVERIFY2(answer.body.contains(page), answer.body.constData());
    QCOMPARE(this->pollError(code), pollError);
}

// A network that entered too many wrong codes may try again once its window
// has passed.
void tst_DeviceSignIn::wrongUserCodeLimitEnds()
{
    m_provider.authorization->setDeviceInterval(0s);
    m_provider.authorization->setWrongUserCodeLimit(1);
    m_provider.authorization->setWrongUserCodeWindow(1s);
    const auto limitBack
            = qScopeGuard([this] { m_provider.authorization->setWrongUserCodeWindow(10min); });
    const QJsonObject code = deviceCode();
    const QUrl page = m_provider.authorization->verificationUrl();
    const QHostAddress from(u"127.0.2.1"_s);
    QCOMPARE(postFrom(from, page, "user_code=BBBBBBBB"_ba + approvedByAda).status, 200);
    const QByteArray right = "user_code=" + code.value(u"user_code"_s).toString().toLatin1();
    QCOMPARE(postFrom(from, page, right + approvedByAda).status, 429);
    const QDeadlineTimer windowEnds(1s);
    QTRY_VERIFY(windowEnds.hasExpired());
    const Reply approved = postFrom(from, page, right + approvedByAda);
    QCOMPARE(approved.status, 200);
    QVERIFY(approved.body.contains("id=\"done\""));
    QVERIFY(poll(code.value(u"device_code"_s).toString()).json.contains(u"access_token"_s));
}

void tst_DeviceSignIn::pageRefusesForms_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("padding");
    QTest::addColumn<int>("status");

    QTest::newRow("text/plain") << "text/plain"_ba << QByteArray() << 415;
    QTest::newRow("multipart") << "multipart/form-data; boundary=x"_ba << QByteArray() << 415;
    QTest::newRow("larger than a form")
            << "application/x-www-form-urlencoded"_ba << QByteArray(9 * 1024, 'x') << 413;
}

// The device page reads only a form of its own encoding and size: anything
// else is refused, and approves nothing.
void tst_DeviceSignIn::pageRefusesForms()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, padding);
    QFETCH(int, status);

    const QJsonObject code = deviceCode();
    QNetworkRequest request(m_provider.authorization->verificationUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    std::unique_ptr<QNetworkReply> reply(
            m_manager.post(request,
                           "user_code=" + code.value(u"user_code"_s).toString().toLatin1()
                                   + approvedByAda + "&padding=" + padding));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    QCOMPARE(pollError(code), u"authorization_pending"_s);
}

// The code from a link is text on the page, never markup, and the page's
// form posts nowhere but back to the page.
void tst_DeviceSignIn::pageShowsTheCodeAsText()
{
    QUrl link = m_provider.authorization->verificationUrl();
    link.setQuery(
            u"user_code="_s
            + QString::fromLatin1(QUrl::toPercentEncoding(
                    u"\"><form action=\"https://elsewhere.example/\"><input name=\"password\">"_s)));
    std::unique_ptr<QNetworkReply> reply(m_manager.get(QNetworkRequest(link)));
    QTRY_VERIFY(reply->isFinished());
    const QByteArray body = reply->readAll();
    QVERIFY(!body.contains("elsewhere.example/\">"));
    QVERIFY(body.contains("value=\"&quot;&gt;&lt;form action=&quot;https://elsewhere.example/"));
    QVERIFY(reply->rawHeader("Content-Security-Policy").contains("form-action 'self'"));
}

// An application whose client id the provider does not know gets no code:
// one that could never succeed would be shown for nothing.
void tst_DeviceSignIn::unknownClientGetsNoCode()
{
    const Reply refused = post(m_provider.authorization->deviceAuthorizationUrl(),
                               "client_id=nobody-registered&scope=profile");
    QCOMPARE(refused.status, 400);
    QCOMPARE(refused.json.value(u"error"_s).toString(), u"invalid_client"_s);
    QVERIFY(!refused.json.contains(u"user_code"_s));
}

QJsonObject tst_DeviceSignIn::phone(const QUrl &url, const QString &action,
                                    const QStringList &wrongCodes, const QString &password)
{
    QProcess chromium;
    chromium.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    chromium.start(QStringLiteral(HV_PYTHON),
                   QStringList{ QStringLiteral(HV_PHONE_SCRIPT), url.toString(), u"ada"_s,
                                password.isEmpty() ? u"analytical-engine"_s : password, action }
                           + wrongCodes);
    // The provider answers the phone from this thread's event loop.
    if (!QTest::qWaitFor([&chromium] { return chromium.state() == QProcess::NotRunning; }, 90000)
        || chromium.exitCode() != 0) {
        return {};
    }
    return QJsonDocument::fromJson(chromium.readAllStandardOutput()).object();
}

void tst_DeviceSignIn::configure(Session &session)
{
    session.setIssuer(m_provider.authorization->issuerUrl());
    session.setClientId(QLatin1StringView(clientId));
    session.setRemember(false);
}

void tst_DeviceSignIn::signInOnAnotherDevice_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("wrongCodes");
    QTest::addColumn<Session::Status>("status");
    QTest::addColumn<QString>("errorString");

    QTest::newRow("approved") << u"approve"_s << QStringList() << Session::SignedIn << QString();
    QTest::newRow("approved after a wrong code")
            << u"approve"_s << QStringList{ u"BCDF-GHJK"_s } << Session::SignedIn << QString();
    QTest::newRow("denied") << u"deny"_s << QStringList() << Session::SignedOut
                            << u"The sign-in was denied on the other device"_s;
}

// The screen shows the code, the person approves on the phone, and within
// an interval the screen is signed in, hands the token over, and refreshes
// as after a sign-in through the browser.
void tst_DeviceSignIn::signInOnAnotherDevice()
{
    QFETCH(QString, action);
    QFETCH(QStringList, wrongCodes);
    QFETCH(Session::Status, status);
    QFETCH(QString, errorString);

    // Tokens of 4 s: the refresh comes 2 s after the sign-in.
    m_provider.authorization->setTokenLifetime(4);
    Session session;
    configure(session);
    QSignalSpy codes(&session, &Session::userCodeChanged);
    session.signInOnAnotherDevice();
    QCOMPARE(session.status(), Session::SigningIn);
    QTRY_COMPARE(codes.size(), 1);
    QVERIFY(!session.userCode().isEmpty());
    QCOMPARE(session.verificationUri(), m_provider.authorization->verificationUrl());
    QCOMPARE(QUrlQuery(session.verificationUriComplete()).queryItemValue(u"user_code"_s),
             session.userCode());
    QVERIFY(session.userCodeExpiresAt() > QDateTime::currentDateTimeUtc().addSecs(590));

    const QJsonArray pages = phone(session.verificationUriComplete(), action, wrongCodes)
                                     .value(u"pages"_s)
                                     .toArray();
    QCOMPARE(pages.size(), wrongCodes.size() + 1);
    for (qsizetype i = 0; i < wrongCodes.size(); ++i)
        QVERIFY(pages.at(i).toString().contains(u"This code is not right"_s));
    // One interval of 1 s, and the request's own time.
    QTRY_COMPARE_WITH_TIMEOUT(session.status(), status, 3000);
    QCOMPARE(session.errorString(), errorString);
    // A binding on the code lets go of it.
    QCOMPARE(session.userCode(), QString());
    QCOMPARE(codes.size(), 2);
    if (status != Session::SignedIn)
        return;
    QTRY_COMPARE(Hv::AuthenticationState::get()->firstName(), u"Ada"_s);
    const QString firstToken = Hv::AuthenticationState::get()->accessToken();
    // The refresh works as after any sign-in.
    QTRY_VERIFY(Hv::AuthenticationState::get()->accessToken() != firstToken);
    QCOMPARE(session.status(), Session::SignedIn);
    session.signOut();
}

// Nobody uses the code in time: the screen says so, in words.
void tst_DeviceSignIn::codeExpires()
{
    m_provider.authorization->setDeviceCodeLifetime(2s);
    Session session;
    configure(session);
    session.signInOnAnotherDevice();
    QTRY_VERIFY(!session.userCode().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(session.status(), Session::SignedOut, 10000);
    QCOMPARE(session.errorString(),
             u"The code has expired before anyone used it. Start the sign-in again."_s);
    QCOMPARE(session.userCode(), QString());
}

// cancel() stops the polling: an approval afterwards signs nobody in.
void tst_DeviceSignIn::cancelStopsPolling()
{
    Session session;
    configure(session);
    session.signInOnAnotherDevice();
    QTRY_VERIFY(!session.userCode().isEmpty());
    const QUrl url = session.verificationUriComplete();
    m_provider.service.clearRecords();
    session.cancel();
    QCOMPARE(session.status(), Session::SignedOut);
    QCOMPARE(session.userCode(), QString());
    QCOMPARE(phone(url, u"approve"_s).value(u"pages"_s).toArray().size(), 1);
    QSignalSpy statuses(&session, &Session::statusChanged);
    // Two intervals: a poll that still went out would have signed in.
    QTest::qWait(2500);
    QCOMPARE(statuses.size(), 0);
    QCOMPARE(Hv::AuthenticationState::get()->accessToken(), QString());
}

// A person who is signed in stays signed in when a sign-in on another
// device fails.
void tst_DeviceSignIn::signedInStaysSignedInWhenItFails()
{
    Session session;
    configure(session);
    session.signInOnAnotherDevice();
    QTRY_VERIFY(!session.userCode().isEmpty());
    phone(session.verificationUriComplete(), u"approve"_s);
    QTRY_COMPARE(session.status(), Session::SignedIn);
    const QString token = Hv::AuthenticationState::get()->accessToken();

    session.signInOnAnotherDevice();
    QTRY_VERIFY(!session.userCode().isEmpty());
    phone(session.verificationUriComplete(), u"deny"_s);
    QTRY_COMPARE(session.errorString(), u"The sign-in was denied on the other device"_s);
    QCOMPARE(session.status(), Session::SignedIn);
    QCOMPARE(Hv::AuthenticationState::get()->accessToken(), token);
    session.signOut();
}

void tst_DeviceSignIn::pollingInterval_data()
{
    QTest::addColumn<QJsonValue>("interval");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<qint64>("shortestWait");

    // From the code to the first poll: the interval given, or 5 s.
    QTest::newRow("no interval given: 5 s")
            << QJsonValue() << QStringList{ u"authorization_pending"_s } << qint64(5000);
    // From the slow_down to the next poll: the interval and 5 s more.
    QTest::newRow("slow_down: 5 s more")
            << QJsonValue(1) << QStringList{ u"slow_down"_s, u"authorization_pending"_s }
            << qint64(6000);
}

// The session polls no faster than it is told (RFC 8628, section 3.5), at a
// provider whose every answer this test writes.
void tst_DeviceSignIn::pollingInterval()
{
    QFETCH(QJsonValue, interval);
    QFETCH(QStringList, answers);
    QFETCH(qint64, shortestWait);

    QHttpServer provider;
    QElapsedTimer clock;
    QList<qint64> asked;
    provider.route(u"/device_authorization"_s, QHttpServerRequest::Method::Post, [&] {
        QJsonObject code{ { u"device_code"_s, u"device-1"_s },
                          { u"user_code"_s, u"BCDF-GHJK"_s },
                          { u"verification_uri"_s, u"http://127.0.0.1/device"_s },
                          { u"expires_in"_s, 60 } };
        if (!interval.isUndefined())
            code.insert(u"interval"_s, interval);
        clock.start();
        asked.append(0);
        return QHttpServerResponse(code);
    });
    provider.route(u"/token"_s, QHttpServerRequest::Method::Post, [&] {
        asked.append(clock.elapsed());
        const QString error = answers.value(asked.size() - 2, answers.constLast());
        return QHttpServerResponse(QJsonObject{ { u"error"_s, error } },
                                   QHttpServerResponse::StatusCode::BadRequest);
    });
    auto *tcp = new QTcpServer(&provider);
    QVERIFY(tcp->listen(QHostAddress::LocalHost, 0) && provider.bind(tcp));
    const QString base = u"http://127.0.0.1:%1"_s.arg(tcp->serverPort());

    Session session;
    session.setClientId(QLatin1StringView(clientId));
    session.setRemember(false);
    session.setTokenUrl(QUrl(base + "/token"_L1));
    session.setDeviceAuthorizationUrl(QUrl(base + "/device_authorization"_L1));
    session.signInOnAnotherDevice();
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), qsizetype(answers.size() + 1), 15000);
    const qint64 wait = asked.at(answers.size()) - asked.at(answers.size() - 1);
    QVERIFY2(wait >= shortestWait, qPrintable(u"%1 ms"_s.arg(wait)));
    session.cancel();
}

void tst_DeviceSignIn::verificationCodeReadsBack_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("small, as a corner of a TV screen") << 120;
    QTest::newRow("large, a size that is no multiple of the modules") << 333;
}

// A decoder that nobody here wrote reads the QR code from the item as drawn,
// and gives back the text exactly.
void tst_DeviceSignIn::verificationCodeReadsBack()
{
    QFETCH(int, size);
    const QString text = u"http://127.0.0.1:8410/device?user_code=BCDF-GHJK"_s;
    QQuickView view;
    view.engine()->addImportPath(QStringLiteral(HV_QML_IMPORT_DIR));
    view.setInitialProperties({ { u"text"_s, text }, { u"size"_s, size } });
    view.setSource(QUrl::fromLocalFile(QFINDTESTDATA("verificationcode.qml")));
    QVERIFY2(view.status() == QQuickView::Ready, qPrintable(view.errors().value(0).toString()));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QQuickItem *code = view.rootObject()->findChild<QQuickItem *>(u"code"_s);
    QVERIFY(code);
    QVERIFY(code->property("modules").toInt() > 20);
    QSize drawn;
    QCOMPARE(readBack(code, &drawn), text);
    QCOMPARE(drawn, QSize(size, size));

    // A new text is drawn, and what is bound to it follows.
    QSignalSpy changes(code, SIGNAL(textChanged(QString)));
    const QString another = u"https://login.example/device?user_code=WDJB-MJHT"_s;
    view.rootObject()->setProperty("text", another);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(readBack(code), another);
}

QString tst_DeviceSignIn::readBack(QQuickItem *code, QSize *drawnSize)
{
    const QSharedPointer<QQuickItemGrabResult> grab = code->grabToImage();
    if (!grab)
        return QString();
    QSignalSpy ready(grab.data(), &QQuickItemGrabResult::ready);
    QTemporaryDir dir;
    const QString file = dir.filePath(u"code.png"_s);
    if (!ready.wait() || !grab->image().save(file))
        return QString();
    if (drawnSize)
        *drawnSize = grab->image().size();
    QProcess zbarimg;
    zbarimg.start(QStringLiteral(HV_ZBARIMG), { u"--quiet"_s, u"--raw"_s, file });
    if (!zbarimg.waitForFinished(20000) || zbarimg.exitCode() != 0)
        return QString();
    return QString::fromUtf8(zbarimg.readAllStandardOutput()).trimmed();
}

void tst_DeviceSignIn::exampleQrCode_data()
{
    QTest::addColumn<bool>("completeUri");
    QTest::newRow("the page with the code in it") << true;
    QTest::newRow("the page alone, where the provider names no other") << false;
}

// The device example's QR code leads to the provider's page with the code
// in it where the provider names one, and to its page otherwise: never to
// nothing.
void tst_DeviceSignIn::exampleQrCode()
{
    QFETCH(bool, completeUri);
    m_provider.authorization->setCompleteVerificationUri(completeUri);
    const auto named
            = qScopeGuard([this] { m_provider.authorization->setCompleteVerificationUri(true); });
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral(HV_QML_IMPORT_DIR));
    engine.setInitialProperties({ { u"issuer"_s, m_provider.authorization->issuerUrl() },
                                  { u"clientId"_s, QLatin1StringView(clientId) } });
    engine.load(QUrl::fromLocalFile(QFINDTESTDATA("../../../examples/devicesignin/Main.qml")));
    QCOMPARE(engine.rootObjects().size(), 1);
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    QVERIFY(window && QTest::qWaitForWindowExposed(window));
    auto *session = window->findChild<Session *>();
    QVERIFY(session);
    QTRY_VERIFY(!session->userCode().isEmpty());
    QCOMPARE(session->verificationUriComplete().isEmpty(), !completeUri);

    const QList<QQuickItem *> items = window->findChildren<QQuickItem *>();
    const auto code = std::find_if(items.cbegin(), items.cend(), [](const QQuickItem *item) {
        return QByteArrayView(item->metaObject()->className()).endsWith("VerificationCode");
    });
    QVERIFY(code != items.cend());
    QTRY_VERIFY((*code)->width() > 0 && (*code)->isVisible());
    QCOMPARE(readBack(*code),
             completeUri ? session->verificationUriComplete().toString()
                         : session->verificationUri().toString());
    session->cancel();
}

// A GUI application: the QR code is drawn in a window.
int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    HvTest::OutboundGuard guard;
    tst_DeviceSignIn tc;
    QTEST_SET_MAIN_SOURCE_PATH
    const int failures = QTest::qExec(&tc, argc, argv);
    return guard.escapedTargets().isEmpty() ? failures : 1;
}

#include "tst_devicesignin.moc"
