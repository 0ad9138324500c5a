// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include <HVAuthentication/authenticationstate.h>

#include "authenticationstate_p.h"

#include "identityprovider.h"
#include "outboundguard.h"
#include "unansweredrequests.h"

#include <QtCore/qpointer.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtQml/qqmlcomponent.h>
#include <QtQml/qqmlengine.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;
using Hv::Authentication::AccessTokenType;
using Hv::Authentication::BearerTokenType;
using Hv::Authentication::InvalidTokenType;
using Hv::Local::analyticsPath;
using Hv::Local::IdentityProvider;
using Hv::Local::profilePath;
using Hv::Local::ScriptedResponse;
using HvTest::unansweredRequests;

namespace {

// Creates an object that uses the singleton in the engine.
std::unique_ptr<QObject> useInQml(QQmlEngine *engine)
{
    engine->addImportPath(QStringLiteral(HV_QML_IMPORT_DIR));
    QQmlComponent component(engine);
    component.setData("import QtQml\nimport Halvane.Authentication 1.0\n"
                      "QtObject { property QtObject state: AuthenticationState }",
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    if (!object)
        qWarning().noquote() << component.errorString();
    return object;
}

// Records the names of the state's signals in the order they arrive.
class SignalLog : public QObject
{
public:
    explicit SignalLog(AuthenticationState *state)
    {
        connect(state, &AuthenticationState::accessTokenTypeChanged, this,
                [this] { names.append(u"accessTokenTypeChanged"_s); });
        connect(state, &AuthenticationState::accessTokenChanged, this,
                [this] { names.append(u"accessTokenChanged"_s); });
        connect(state, &AuthenticationState::userInfoChanged, this,
                [this] { names.append(u"userInfoChanged"_s); });
        connect(state, &AuthenticationState::analyticsIdChanged, this,
                [this] { names.append(u"analyticsIdChanged"_s); });
    }
    QStringList names;
};

} // namespace

class tst_AuthenticationState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void initialState();
    void sameInstanceEverywhere();
    void enginesDoNotDestroyTheInstance_data();
    void enginesDoNotDestroyTheInstance();

    void setAccessTokenType_data();
    void setAccessTokenType();
    void setAccessToken_data();
    void setAccessToken();
    void typeAfterTokenStartsNothing();
    void parseAccessToken_data();
    void parseAccessToken();
    void parseAccessTokenKeepsProfileForSameToken();
    void profileResetKeepsTokenAndAnalyticsId();

    void deletedInstanceIsReplaced();
    void requestsCarryTransferTimeout();

private:
    void signIn(const QString &token);

    IdentityProvider m_service;
    const QByteArray m_profile = R"({"userId":"u-1","userName":"ada","firstName":"Ada"})";
};

void tst_AuthenticationState::initTestCase()
{
    QVERIFY(m_service.start());
    m_service.configureClient();
    m_service.setResponse(profilePath, ScriptedResponse::json(m_profile));
    m_service.setResponse(analyticsPath, ScriptedResponse::json(R"({"analyticsId":"an-1"})"));
}

void tst_AuthenticationState::init()
{
    QTest::failOnWarning();
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessTokenType(QString());
    state->setAccessToken(QString());
    QCOMPARE(state->analyticsId(), QString());
    m_service.clearRecords();
}

void tst_AuthenticationState::signIn(const QString &token)
{
    AuthenticationState *state = AuthenticationState::get();
    QSignalSpy analyticsChanged(state, &AuthenticationState::analyticsIdChanged);
    QSignalSpy userInfoChanged(state, &AuthenticationState::userInfoChanged);
    state->parseAccessToken(
            QUrl("https://app.example/callback#token_type=Bearer&access_token="_L1 + token));
    QTRY_COMPARE(userInfoChanged.size(), 1);
    QTRY_COMPARE(state->analyticsId(), u"an-1"_s);
}

void tst_AuthenticationState::initialState()
{
    const AuthenticationState *state = AuthenticationState::get();
    QCOMPARE(state->accessToken(), QString());
    QCOMPARE(state->accessTokenType(), InvalidTokenType);
    QCOMPARE(state->userId(), QString());
    QCOMPARE(state->userName(), QString());
    QCOMPARE(state->emailId(), QString());
    QCOMPARE(state->firstName(), QString());
    QCOMPARE(state->lastName(), QString());
    QCOMPARE(state->emailVerified(), false);
    QCOMPARE(state->countryCode(), QString());
    QCOMPARE(state->language(), QString());
    QCOMPARE(state->profileImages(), QVariantMap());
    QCOMPARE(state->eidmGuid(), QString());
    QCOMPARE(state->analyticsId(), QString());
    QCOMPARE(unansweredRequests(), 0);
}

void tst_AuthenticationState::sameInstanceEverywhere()
{
    QQmlEngine first;
    QQmlEngine second;
    AuthenticationState *instance = AuthenticationState::get();
    QCOMPARE(AuthenticationState::create(nullptr, nullptr), instance);
    QCOMPARE(AuthenticationState::create(&first, &first), instance);
    QCOMPARE(AuthenticationState::create(&second, &second), instance);
    QCOMPARE(AuthenticationState::get(), instance);

    // Engines that took the singleton in leave it owned by C++.
    for (QQmlEngine *engine : { &first, &second }) {
        const auto object = useInQml(engine);
        QVERIFY(object);
        QCOMPARE(object->property("state").value<QObject *>(), instance);
    }
    QCOMPARE(QJSEngine::objectOwnership(instance), QJSEngine::CppOwnership);
}

void tst_AuthenticationState::enginesDoNotDestroyTheInstance_data()
{
    QTest::addColumn<bool>("firstEngineGoesFirst");
    QTest::newRow("first engine destroyed first") << true;
    QTest::newRow("second engine destroyed first") << false;
}

void tst_AuthenticationState::enginesDoNotDestroyTheInstance()
{
    QFETCH(bool, firstEngineGoesFirst);
    const QPointer<AuthenticationState> instance = AuthenticationState::get();

    auto first = std::make_unique<QQmlEngine>();
    auto second = std::make_unique<QQmlEngine>();
    std::vector<std::unique_ptr<QObject>> objects;
    for (QQmlEngine *engine : { first.get(), second.get() }) {
        std::unique_ptr<QObject> object = useInQml(engine);
        QVERIFY(object);
        QCOMPARE(object->property("state").value<QObject *>(), instance.data());
        objects.push_back(std::move(object));
    }
    objects.clear();
    if (firstEngineGoesFirst) {
        first.reset();
        QVERIFY(instance);
        second.reset();
    } else {
        second.reset();
        QVERIFY(instance);
        first.reset();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(instance);
    QCOMPARE(AuthenticationState::get(), instance.data());
}

void tst_AuthenticationState::setAccessTokenType_data()
{
    QTest::addColumn<QString>("storedType");
    QTest::addColumn<QString>("newType");
    QTest::addColumn<AccessTokenType>("expectedType");
    QTest::addColumn<bool>("expectSignal");

    QTest::newRow("Bearer replaces invalid") << QString() << u"Bearer"_s << BearerTokenType << true;
    QTest::newRow("Bearer again") << u"Bearer"_s << u"Bearer"_s << BearerTokenType << false;
    QTest::newRow("lower-case bearer") << u"Bearer"_s << u"bearer"_s << InvalidTokenType << true;
    QTest::newRow("upper-case BEARER") << u"Bearer"_s << u"BEARER"_s << InvalidTokenType << true;
    QTest::newRow("surrounding blanks") << u"Bearer"_s << u" Bearer "_s << InvalidTokenType << true;
    QTest::newRow("empty while invalid") << QString() << u""_s << InvalidTokenType << false;
    QTest::newRow("other scheme while invalid")
            << QString() << u"MAC"_s << InvalidTokenType << false;
}

void tst_AuthenticationState::setAccessTokenType()
{
    QFETCH(QString, storedType);
    QFETCH(QString, newType);
    QFETCH(AccessTokenType, expectedType);
    QFETCH(bool, expectSignal);

    AuthenticationState *state = AuthenticationState::get();
    state->setAccessTokenType(storedType);
    QSignalSpy typeChanged(state, &AuthenticationState::accessTokenTypeChanged);
    SignalLog log(state);

    state->setAccessTokenType(newType);

    QCOMPARE(state->accessTokenType(), expectedType);
    QCOMPARE(typeChanged.size(), expectSignal ? 1 : 0);
    if (expectSignal)
        QCOMPARE(typeChanged.first().first().value<AccessTokenType>(), expectedType);
    QCOMPARE(log.names, expectSignal ? QStringList{ u"accessTokenTypeChanged"_s } : QStringList());
    QCOMPARE(unansweredRequests(), 0);
}

void tst_AuthenticationState::setAccessToken_data()
{
    QTest::addColumn<QString>("storedToken");
    QTest::addColumn<QString>("newToken");
    QTest::addColumn<QStringList>("expectedSignals");

    const QString tokenChanged = u"accessTokenChanged"_s;
    const QString userInfo = u"userInfoChanged"_s;
    QTest::newRow("same token") << u"abc"_s << u"abc"_s << QStringList();
    QTest::newRow("empty while none stored") << QString() << u""_s << QStringList();
    QTest::newRow("new token") << QString() << u"abc"_s << QStringList{ tokenChanged, userInfo };
    QTest::newRow("token differing in case")
            << u"abc"_s << u"ABC"_s << QStringList{ tokenChanged, userInfo };
    QTest::newRow("token removed")
            << u"abc"_s << QString() << QStringList{ tokenChanged, userInfo };
}

void tst_AuthenticationState::setAccessToken()
{
    QFETCH(QString, storedToken);
    QFETCH(QString, newToken);
    QFETCH(QStringList, expectedSignals);

    // Without a bearer type no request goes out: the fetches empty the values.
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessToken(storedToken);
    QSignalSpy tokenChanged(state, &AuthenticationState::accessTokenChanged);
    SignalLog log(state);

    state->setAccessToken(newToken);

    QCOMPARE(state->accessToken(), newToken);
    QCOMPARE(log.names, expectedSignals);
    if (!expectedSignals.isEmpty())
        QCOMPARE(tokenChanged.first().first().toString(), newToken);
    QCOMPARE(state->accessTokenType(), InvalidTokenType);
    QCOMPARE(unansweredRequests(), 0);
}

void tst_AuthenticationState::typeAfterTokenStartsNothing()
{
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessToken(u"abc"_s);
    SignalLog log(state);

    state->setAccessTokenType(u"Bearer"_s);

    QCOMPARE(log.names, QStringList{ u"accessTokenTypeChanged"_s });
    QCOMPARE(state->userId(), QString());
    QCOMPARE(unansweredRequests(), 0);
}

void tst_AuthenticationState::parseAccessToken_data()
{
    QTest::addColumn<QString>("storedToken");
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<AccessTokenType>("expectedType");
    QTest::addColumn<QString>("expectedToken");
    QTest::addColumn<QStringList>("expectedSignals");

    const QString type = u"accessTokenTypeChanged"_s;
    const QString token = u"accessTokenChanged"_s;
    const QString userInfo = u"userInfoChanged"_s;
    auto url = [](const char *text) { return QUrl(QString::fromLatin1(text)); };

    QTest::newRow("implicit grant response")
            << QString()
            << url("https://app.example/callback#access_token=abc&token_type=Bearer"
                   "&expires_in=3600&state=xyz")
            << BearerTokenType << u"abc"_s << QStringList{ type, token };
    QTest::newRow("form-encoded token")
            << QString()
            << url("https://app.example/cb#token_type=Bearer&access_token=ab%2Bcd%2Fef%3D%3D")
            << BearerTokenType << u"ab+cd/ef=="_s << QStringList{ type, token };
    QTest::newRow("literal plus and encoded ampersand")
            << QString() << url("https://app.example/cb#token_type=Bearer&access_token=a+b%26c")
            << BearerTokenType << u"a+b&c"_s << QStringList{ type, token };
    QTest::newRow("first of two items counts")
            << QString()
            << url("https://app.example/cb#access_token=first&token_type=Bearer&access_token=second"
                   "&token_type=MAC")
            << BearerTokenType << u"first"_s << QStringList{ type, token };
    QTest::newRow("other token type")
            << QString() << url("https://app.example/cb#access_token=abc&token_type=bearer")
            << InvalidTokenType << u"abc"_s << QStringList{ token, userInfo };
    QTest::newRow("items in the query part")
            << u"abc"_s << url("https://app.example/cb?access_token=abc&token_type=Bearer")
            << InvalidTokenType << QString() << QStringList{ token, userInfo };
    QTest::newRow("no fragment") << u"abc"_s << url("https://app.example/cb") << InvalidTokenType
                                 << QString() << QStringList{ token, userInfo };
    QTest::newRow("empty url") << u"abc"_s << QUrl() << InvalidTokenType << QString()
                               << QStringList{ token, userInfo };
    QTest::newRow("fragment not in key-value form")
            << u"abc"_s << url("https://app.example/cb#just-some-anchor") << InvalidTokenType
            << QString() << QStringList{ token, userInfo };
    QTest::newRow("nothing stored, nothing given")
            << QString() << url("https://app.example/cb") << InvalidTokenType << QString()
            << QStringList();
}

void tst_AuthenticationState::parseAccessToken()
{
    QFETCH(QString, storedToken);
    QFETCH(QUrl, url);
    QFETCH(AccessTokenType, expectedType);
    QFETCH(QString, expectedToken);
    QFETCH(QStringList, expectedSignals);

    AuthenticationState *state = AuthenticationState::get();
    state->setAccessToken(storedToken);
    QSignalSpy tokenChanged(state, &AuthenticationState::accessTokenChanged);
    QSignalSpy userInfoChanged(state, &AuthenticationState::userInfoChanged);
    SignalLog log(state);

    state->parseAccessToken(url);

    // Everything up to the requests happens inside the call.
    QCOMPARE(log.names, expectedSignals);
    QCOMPARE(state->accessTokenType(), expectedType);
    QCOMPARE(state->accessToken(), expectedToken);
    if (expectedSignals.contains(u"accessTokenChanged"_s))
        QCOMPARE(tokenChanged.first().first().toString(), expectedToken);

    const bool sendsRequests = expectedType == BearerTokenType && !expectedToken.isEmpty();
    if (sendsRequests) {
        QTRY_COMPARE(userInfoChanged.size(), 1);
        QTRY_COMPARE(state->analyticsId(), u"an-1"_s);
        QCOMPARE(state->userId(), u"u-1"_s);
        QCOMPARE(m_service.requestsFor(profilePath).size(), 1);
        QCOMPARE(m_service.requestsFor(analyticsPath).size(), 1);
    } else {
        QCOMPARE(state->userId(), QString());
        QCOMPARE(unansweredRequests(), 0);
    }
}

void tst_AuthenticationState::parseAccessTokenKeepsProfileForSameToken()
{
    signIn(u"abc"_s);
    AuthenticationState *state = AuthenticationState::get();
    m_service.clearRecords();
    SignalLog log(state);

    state->parseAccessToken(QUrl(u"https://app.example/cb#access_token=abc&token_type=MAC"_s));

    QCOMPARE(log.names, QStringList{ u"accessTokenTypeChanged"_s });
    QCOMPARE(state->accessTokenType(), InvalidTokenType);
    QCOMPARE(state->userId(), u"u-1"_s);
    QCOMPARE(state->analyticsId(), u"an-1"_s);
    QCOMPARE(unansweredRequests(), 0);
}

void tst_AuthenticationState::profileResetKeepsTokenAndAnalyticsId()
{
    // A type other than bearer with a new token: the profile is emptied at
    // once, the analytics id with it, and nothing is sent.
    signIn(u"abc"_s);
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessTokenType(u"MAC"_s);
    m_service.clearRecords();
    QSignalSpy analyticsChanged(state, &AuthenticationState::analyticsIdChanged);
    SignalLog log(state);

    state->setAccessToken(u"def"_s);

    QCOMPARE(log.names,
             (QStringList{ u"accessTokenChanged"_s, u"userInfoChanged"_s,
                           u"analyticsIdChanged"_s }));
    QCOMPARE(analyticsChanged.first().first().toString(), QString());
    QCOMPARE(state->userId(), QString());
    QCOMPARE(state->firstName(), QString());
    QCOMPARE(state->accessToken(), u"def"_s);
    QCOMPARE(state->accessTokenType(), InvalidTokenType);
    QCOMPARE(unansweredRequests(), 0);

    // Already empty: the profile signal still comes, the analytics one not.
    log.names.clear();
    state->setAccessToken(u"ghi"_s);
    QCOMPARE(log.names, (QStringList{ u"accessTokenChanged"_s, u"userInfoChanged"_s }));
}

void tst_AuthenticationState::deletedInstanceIsReplaced()
{
    QPointer<AuthenticationState> old = AuthenticationState::get();
    delete old.data();
    QVERIFY(!old);

    AuthenticationState *fresh = AuthenticationState::get();
    QVERIFY(fresh);
    QCOMPARE(AuthenticationState::create(nullptr, nullptr), fresh);
    QCOMPARE(fresh->accessToken(), QString());
    QCOMPARE(fresh->accessTokenType(), InvalidTokenType);
}

// Every request ends: those of a new instance carry Qt's default transfer
// timeout, as nothing here sets one.
void tst_AuthenticationState::requestsCarryTransferTimeout()
{
    delete AuthenticationState::get();
    AuthenticationState *state = AuthenticationState::get();
    QList<std::chrono::milliseconds> timeouts;
    connect(&state->d_func()->networkAccessManager, &QNetworkAccessManager::finished, this,
            [&timeouts](QNetworkReply *reply) {
                timeouts.append(reply->request().transferTimeoutAsDuration());
            });
    signIn(u"token-1"_s);
    QTRY_COMPARE(timeouts.size(), 2);
    for (const std::chrono::milliseconds timeout : std::as_const(timeouts))
        QCOMPARE(timeout, QNetworkRequest::DefaultTransferTimeout);
}

HV_TEST_GUILESS_MAIN(tst_AuthenticationState)

#include "tst_authenticationstate.moc"
