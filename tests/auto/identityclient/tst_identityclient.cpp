// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include <HVAuthentication/authenticationstate.h>

#include "authenticationstate_p.h"
#include "identityprovider.h"
#include "outboundguard.h"
#include "unansweredrequests.h"

#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qpointer.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qtcpserver.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;
using Hv::Local::analyticsPath;
using Hv::Local::HeaderList;
using Hv::Local::IdentityProvider;
using Hv::Local::profilePath;
using Hv::Local::ScriptedResponse;

namespace {

// Drives the shared AuthenticationState through sign-ins against local HTTPS servers, then checks
// the profile, the analytics id, the signals, the warnings and the requests that the servers
// recorded. init() restores healthy answers and empty records before a test or row, and cleanup()
// signs out and waits for open replies. Setting a token is what sends the two requests, so a test
// scripts its answers first and then signs in, often through signIn(). EventLog merges signals and
// warnings into one list where their order matters.
constexpr auto profileFailure = "Failed to retrieve user profile information, reply error: "_L1;
// Expected warnings are put together from such a prefix, the name of the reply error and a line
// for each reply header.
constexpr auto analyticsFailure = "Failed to retrieve analytics Id, reply error: "_L1;

// Has a value for each mapped property. The list and the boolean inside profileImages show that
// nested values keep their types, and unrelated shows that an unknown member is ignored.
const QByteArray fullProfile
        = R"({"userId": "u-42", "userName": "ada", "emailId": "ada@example.org",)"
          R"("firstName": "Ada", "lastName": "Lovelace", "emailVerified": true,)"
          R"("countryCode": "GB", "language": "en-GB",)"
          R"("profileImages": {"small": "https://img.example/s.png", "sizes": [48, 96],)"
          R"("primary": true}, "eidmGuid": "5f0c9a4e", "unrelated": 1})";

// Serves both as property names and as the member names in the JSON, which are the same.
const QStringList profileProperties = { u"userId"_s,      u"userName"_s, u"emailId"_s,
                                        u"firstName"_s,   u"lastName"_s, u"emailVerified"_s,
                                        u"countryCode"_s, u"language"_s, u"profileImages"_s,
                                        u"eidmGuid"_s };

// The profile's values as QML and native code see them.
QVariantMap profileOf(const AuthenticationState *state)
{
    QVariantMap values;
    // A name that is no property gives an invalid variant, which then differs from the expected
    // map.
    for (const QString &name : profileProperties)
        values.insert(name, state->property(name.toLatin1().constData()));
    return values;
}

QVariantMap emptyProfile()
{
    QVariantMap values;
    for (const QString &name : profileProperties)
        values.insert(name, QString());
    // These two overwrite the empty text from the loop. The comparison is between variants, so the
    // type has to match as well as the value.
    values.insert(u"emailVerified"_s, false);
    values.insert(u"profileImages"_s, QVariantMap());
    return values;
}

QVariantMap profileWith(std::initializer_list<std::pair<QString, QVariant>> values)
{
    // Starts from the empty profile, so a row names just the members it expects to be filled.
    QVariantMap profile = emptyProfile();
    for (const auto &[name, value] : values)
        profile.insert(name, value);
    return profile;
}

// The state's signals and the library's warnings, in the order they come.
QStringList *eventLog = nullptr;
// logMessage() calls this without a null check, so it has to be set before a message can arrive.
QtMessageHandler previousHandler = nullptr;

void logMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Notes only warnings of the library's own category, so a warning from Qt's network code
    // leaves no entry.
    if (eventLog && type == QtWarningMsg && qstrcmp(context.category, "hv.auth") == 0)
        eventLog->append(u"warning"_s);
    // Passes the message on, which lets Qt Test still see it for failOnWarning() and
    // ignoreMessage().
    previousHandler(type, context, message);
}

// At most one may exist at a time: the constructor points the global log at its own list, and the
// destructor clears that pointer whichever object set it. Create it after the preparations of a
// test, so that it holds just the events under test.
class EventLog : public QObject
{
public:
    explicit EventLog(AuthenticationState *state)
    {
        connect(state, &AuthenticationState::userInfoChanged, this,
                [this] { events.append(u"userInfoChanged"_s); });
        // The id becomes part of the entry, so a reset to an empty id reads analyticsIdChanged:
        // with nothing after the colon.
        connect(state, &AuthenticationState::analyticsIdChanged, this,
                [this](const QString &id) { events.append("analyticsIdChanged:"_L1 + id); });
        eventLog = &events;
    }
    // Without this the next warning would be appended to a list that no longer exists.
    ~EventLog() override { eventLog = nullptr; }
    QStringList events;
};

// Builds the tail of a warning as the library prints it. The pair X-Request-Id and r-17 becomes a
// new line with a tab and then Reply header: x-request-id r-17.
QString headerLines(const HeaderList &headers)
{
    QString lines;
    for (const auto &[name, value] : headers)
        lines += "\n\tReply header: "_L1 + QString::fromUtf8(name.toLower()) + u' '
                + QString::fromUtf8(value);
    return lines;
}

// One way for the identity service, or the way to it, to go wrong.
struct Fault
{
    // The kinds differ in reach. Some spoil the answer to one path, while a refused connection or
    // a bad certificate hits both requests of a sign-in.
    enum Kind {
        Status, // the answer has this HTTP status
        Refused, // nothing listens where the proxy should be
        CloseBeforeHeaders,
        CloseInBody,
        Overtaken, // a slow answer arrives after the one for a newer token
        UntrustedCertificate,
        WrongHostCertificate,
        Body, // 200 with this body
    };
    Kind kind = Status;
    // Read for the kind Status; body below is read for the kind Body.
    int status = 200;
    QByteArray body;
};

// What a fault does to one request: the values it leaves and the warning.
struct Outcome
{
    // Kept with no error is the default and means a normal answer. Not kept with no error means
    // that the request succeeded but its body gave no usable value, so the reset comes without a
    // warning.
    bool valueKept = true; // the value as the service serves it (else empty)
    QString error; // the reply error named in the warning; none if empty
};

} // namespace

// Lets the two structs be columns of test data. The macro has to stand outside the namespace that
// holds the types.
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Outcome)

class tst_IdentityClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void profileMapping_data();
    void profileMapping();
    void profileAnswerReplacesEveryField();
    void analyticsIdChangeRule_data();
    void analyticsIdChangeRule();
    void signInSignalOrder();

    void protocols_data();
    void protocols();
    void oneConnectionOverHttp2();
    void requestForm_data();
    void requestForm();
    void tokenCannotInjectHeaders();

    void failedRequest_data();
    void failedRequest();
    void failedAnalyticsWhileEmptyEmitsNothing();
    void disabledWarningsStillReset();

    void redirectWithinOrigin();
    void redirectToOtherOriginFails();

    void staleRepliesApplyNothing();
    void signOutWhilePending();
    void repliesAreReleased();
    void destroyedWhilePending();

    void faultMatrix_data();
    void faultMatrix();

private:
    void signIn(const QByteArray &token);
    QNetworkAccessManager *manager() const;
    qsizetype requestsWith(const QByteArray &path, const QByteArray &token) const;
    qsizetype requestsOfBareManager(const QByteArray &path);

    IdentityProvider m_service;
    // The target of a redirect to another origin. It must end that test without a single request.
    IdentityProvider m_otherOrigin;
    // Goes into the tokens, so that the requests of one sign-in can be told from those of another.
    int m_tokenSerial = 0;
};

void tst_IdentityClient::initTestCase()
{
    QVERIFY(m_service.start());
    QVERIFY(m_otherOrigin.start(IdentityProvider::Certificate::OtherHostName,
                                IdentityProvider::otherHostName()));
    // Makes the other host reachable through the first server's proxy, so a redirect there fails
    // because the client declines it and not because the host can't be found.
    m_service.routeHost(IdentityProvider::otherHostName(), m_otherOrigin);
    m_service.configureClient();
    previousHandler = qInstallMessageHandler(logMessage);
}

void tst_IdentityClient::init()
{
    QTest::failOnWarning();
    // Clears before setting; the other way round the healthy answers would be lost. faultMatrix()
    // also calls init() directly to return to this state.
    m_service.clearResponses();
    m_service.setResponse(profilePath, ScriptedResponse::json(fullProfile));
    m_service.setResponse(analyticsPath, ScriptedResponse::json(R"({"analyticsId":"an-42"})"));
    // Request counts in the tests start from zero because of this.
    m_service.clearRecords();
    m_otherOrigin.clearRecords();
}

void tst_IdentityClient::cleanup()
{
    // Sign out and let every reply finish, so nothing spills into the next test.
    AuthenticationState *state = AuthenticationState::get();
    // An empty token signs out, so the next test begins with an empty profile and id.
    state->setAccessToken(QString());
    state->setAccessTokenType(QString());
    QTRY_VERIFY(manager()->findChildren<QNetworkReply *>().isEmpty());
    // Some tests point the client at a server of their own or at a closed port. This leads it back
    // to the common one.
    m_service.configureClient();
}

QNetworkAccessManager *tst_IdentityClient::manager() const
{
    // Asks for the current instance on each call. A pointer kept from before would dangle once a
    // test has deleted the state.
    return &AuthenticationState::get()->d_func()->networkAccessManager;
}

qsizetype tst_IdentityClient::requestsWith(const QByteArray &path, const QByteArray &token) const
{
    const QList<Hv::Local::RecordedRequest> requests = m_service.requestsFor(path);
    return std::count_if(requests.cbegin(), requests.cend(), [&token](const auto &request) {
        // The whole list of values must match, so a request without the header, or with two of
        // them, is not counted.
        return request.headerValues("Authorization") == QByteArrayList{ "Bearer " + token };
    });
}

// The requests that the service sees for one GET of path by a bare manager:
// what Qt itself sends again after the scripted fault.
qsizetype tst_IdentityClient::requestsOfBareManager(const QByteArray &path)
{
    const QByteArray token = "bare-" + QByteArray::number(++m_tokenSerial);
    // Its connections are its own, so this request does not use one that the state has left open.
    QNetworkAccessManager bare;
    QNetworkRequest request(QUrl("https://"_L1 + QLatin1StringView(IdentityProvider::apiHostName())
                                 + QLatin1StringView(path)));
    request.setRawHeader("Authorization", "Bearer " + token);
    std::unique_ptr<QNetworkReply> reply(bare.get(request));
    // On a timeout the result is -1, which can't equal a count, so the comparison in the caller
    // fails.
    if (!QTest::qWaitFor([&reply] { return reply->isFinished(); }, 20000))
        return -1;
    return requestsWith(path, token);
}

// Signs in with a token and waits for both answers.
void tst_IdentityClient::signIn(const QByteArray &token)
{
    AuthenticationState *state = AuthenticationState::get();
    // Set up before the token, as a spy misses what was emitted earlier.
    QSignalSpy userInfoChanged(state, &AuthenticationState::userInfoChanged);
    // The records may already hold requests from an earlier sign-in in the same test, so the wait
    // below counts from here.
    const int requestsBefore = m_service.requests().size();
    // The type goes before the token, the same order in which parseAccessToken() announces them.
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(QString::fromLatin1(token));
    // A failed check returns from this helper only; the calling test runs on to its own next
    // check.
    QTRY_COMPARE(userInfoChanged.size(), 1);
    // Qt may send a request again after the connection closed early.
    QTRY_VERIFY(m_service.requests().size() >= requestsBefore + 2);
    // Replies are children of the manager until they are deleted. Once none is left, both have
    // been handled, and the caller can compare values without waiting.
    QTRY_VERIFY(manager()->findChildren<QNetworkReply *>().isEmpty());
}

void tst_IdentityClient::profileMapping_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QVariantMap>("expected");

    QTest::newRow("all members")
            << fullProfile
            << QVariantMap{ { u"userId"_s, u"u-42"_s },
                            { u"userName"_s, u"ada"_s },
                            { u"emailId"_s, u"ada@example.org"_s },
                            { u"firstName"_s, u"Ada"_s },
                            { u"lastName"_s, u"Lovelace"_s },
                            { u"emailVerified"_s, true },
                            { u"countryCode"_s, u"GB"_s },
                            { u"language"_s, u"en-GB"_s },
                            { u"profileImages"_s,
                              QVariantMap{ { u"small"_s, u"https://img.example/s.png"_s },
                                           { u"sizes"_s, QVariantList{ 48, 96 } },
                                           { u"primary"_s, true } } },
                            { u"eidmGuid"_s, u"5f0c9a4e"_s } };
    // From here to the row with profileImages as a string, no body holds a usable value. Each one
    // must end as the empty profile and without a warning, since init() turns an unexpected
    // warning into a failure.
    QTest::newRow("empty object") << "{}"_ba << emptyProfile();
    QTest::newRow("empty body") << QByteArray() << emptyProfile();
    QTest::newRow("not JSON") << "<html>maintenance</html>"_ba << emptyProfile();
    QTest::newRow("array at top level") << R"([{"userId":"u-42"}])"_ba << emptyProfile();
    QTest::newRow("truncated JSON") << R"({"userId":"u-42")"_ba << emptyProfile();
    // Values of another type are dropped, not converted: the number 42 does not become the text
    // 42, and the text true does not make emailVerified true.
    QTest::newRow("members of other JSON types")
            << R"({"userId":42,"userName":true,"emailId":null,"firstName":["Ada"],)"
               R"("lastName":{"v":"L"},"emailVerified":"true","countryCode":1.5,)"
               R"("language":false,"profileImages":[1,2],"eidmGuid":{}})"_ba
            << emptyProfile();
    QTest::newRow("emailVerified as a number") << R"({"emailVerified":1})"_ba << emptyProfile();
    QTest::newRow("profileImages as a string")
            << R"({"profileImages":"https://img.example/s.png"})"_ba << emptyProfile();
    // The map is taken over with whatever names it has, here small and large.
    QTest::newRow("profileImages of strings")
            << R"({"profileImages":{"small":"s.png","large":"l.png"}})"_ba
            << profileWith({ { u"profileImages"_s,
                               QVariantMap{ { u"small"_s, u"s.png"_s },
                                            { u"large"_s, u"l.png"_s } } } });
    // Leaves out eight of the ten members, which must be empty. The false for emailVerified equals
    // the value it has in an empty profile.
    QTest::newRow("some members") << R"({"firstName":"Ada","emailVerified":false})"_ba
                                  << profileWith({ { u"firstName"_s, u"Ada"_s } });
}

void tst_IdentityClient::profileMapping()
{
    QFETCH(QByteArray, body);
    QFETCH(QVariantMap, expected);

    // Replaces the healthy answer that init() has set for this path.
    m_service.setResponse(profilePath, ScriptedResponse::json(body));
    AuthenticationState *state = AuthenticationState::get();
    QSignalSpy userInfoChanged(state, &AuthenticationState::userInfoChanged);
    signIn("profile-" + QByteArray::number(++m_tokenSerial));

    // One notification comes even when the body was useless.
    QCOMPARE(userInfoChanged.size(), 1);
    QCOMPARE(profileOf(state), expected);
    // The second request has its own answer, so a bad profile must leave the id alone.
    QCOMPARE(state->analyticsId(), u"an-42"_s);
    QCOMPARE(state->accessTokenType(), Hv::Authentication::BearerTokenType);
}

void tst_IdentityClient::profileAnswerReplacesEveryField()
{
    AuthenticationState *state = AuthenticationState::get();
    // Uses the healthy answers from init(), so the last name is filled before it is left out.
    signIn("first");
    QCOMPARE(state->lastName(), u"Lovelace"_s);

    // The same profile again still notifies; a member left out is cleared.
    QJsonObject withoutLastName = QJsonDocument::fromJson(fullProfile).object();
    withoutLastName.remove(u"lastName"_s);
    m_service.setResponse(profilePath,
                          ScriptedResponse::json(QJsonDocument(withoutLastName).toJson()));
    // Created after the first sign-in, so its count is 1 after the second and 2 after the third.
    QSignalSpy userInfoChanged(state, &AuthenticationState::userInfoChanged);
    signIn("second");
    QCOMPARE(userInfoChanged.size(), 1);
    QCOMPARE(state->lastName(), QString());
    QCOMPARE(state->firstName(), u"Ada"_s);

    // The same answer as before: the values do not change, yet the signal comes again. The
    // analytics id follows another rule, tested below.
    signIn("third");
    QCOMPARE(userInfoChanged.size(), 2);
    QCOMPARE(state->lastName(), QString());
}

void tst_IdentityClient::analyticsIdChangeRule_data()
{
    QTest::addColumn<QByteArray>("firstBody");
    QTest::addColumn<QByteArray>("secondBody");
    QTest::addColumn<QStringList>("secondSignals");
    QTest::addColumn<QString>("expectedId");

    // The first body of most rows; it sets the id to an-42 before the second sign-in.
    const QByteArray id = R"({"analyticsId":"an-42"})";
    // No change of value, so no signal.
    QTest::newRow("same id again") << id << id << QStringList() << u"an-42"_s;
    QTest::newRow("another id") << id << R"({"analyticsId":"an-43","x":1})"_ba
                                << QStringList{ u"an-43"_s } << u"an-43"_s;
    // The id goes from an-42 to empty. That is a change, so one signal arrives with an empty text.
    QTest::newRow("id missing") << id << "{}"_ba << QStringList{ QString() } << QString();
    QTest::newRow("id as a number")
            << id << R"({"analyticsId":42})"_ba << QStringList{ QString() } << QString();
    QTest::newRow("not JSON") << id << "analyticsId=an-42"_ba << QStringList{ QString() }
                              << QString();
    // Neither body yields an id, so it stays empty throughout and nothing is emitted.
    QTest::newRow("missing while empty") << "{}"_ba << "[]"_ba << QStringList() << QString();
    // The comparison heeds case: an-42 and AN-42 are two different ids.
    QTest::newRow("id differing in case")
            << id << R"({"analyticsId":"AN-42"})"_ba << QStringList{ u"AN-42"_s } << u"AN-42"_s;
}

void tst_IdentityClient::analyticsIdChangeRule()
{
    QFETCH(QByteArray, firstBody);
    QFETCH(QByteArray, secondBody);
    QFETCH(QStringList, secondSignals);
    QFETCH(QString, expectedId);

    AuthenticationState *state = AuthenticationState::get();
    m_service.setResponse(analyticsPath, ScriptedResponse::json(firstBody));
    signIn("analytics-a-" + QByteArray::number(++m_tokenSerial));

    m_service.setResponse(analyticsPath, ScriptedResponse::json(secondBody));
    // Placed between the two sign-ins, so it sees just what the second one emits.
    QSignalSpy analyticsIdChanged(state, &AuthenticationState::analyticsIdChanged);
    // Uses the same serial as above; the a and b in the prefix keep the tokens apart.
    signIn("analytics-b-" + QByteArray::number(m_tokenSerial));

    QStringList received;
    for (const QList<QVariant> &arguments : std::as_const(analyticsIdChanged))
        received.append(arguments.first().toString());
    // Comparing the lists checks both how many signals came and what they carried.
    QCOMPARE(received, secondSignals);
    QCOMPARE(state->analyticsId(), expectedId);
    QCOMPARE(state->userId(), u"u-42"_s);
}

void tst_IdentityClient::signInSignalOrder()
{
    AuthenticationState *state = AuthenticationState::get();
    // The analytics answer is held back until the profile has arrived.
    ScriptedResponse analytics = ScriptedResponse::json(R"({"analyticsId":"an-42"})");
    // Both requests run at the same time and either might finish first. Holding one answer back
    // fixes the order that is compared at the end.
    analytics.held = true;
    m_service.setResponse(analyticsPath, analytics);

    QStringList order;
    // The context of the connections below. It is declared after order and so destroyed before it,
    // which cuts the connections while the list still exists.
    QObject receiver;
    // Returns a slot for one name. The name is copied into it, while the list is shared by
    // reference.
    auto record = [&order](const QString &name) { return [&order, name] { order.append(name); }; };
    connect(state, &AuthenticationState::accessTokenTypeChanged, &receiver, record(u"type"_s));
    connect(state, &AuthenticationState::accessTokenChanged, &receiver, record(u"token"_s));
    connect(state, &AuthenticationState::userInfoChanged, &receiver, record(u"userInfo"_s));
    connect(state, &AuthenticationState::analyticsIdChanged, &receiver, record(u"analyticsId"_s));
    state->parseAccessToken(
            QUrl(u"https://app.example/cb#access_token=ordered&token_type=Bearer&state=1"_s));
    // Compared without waiting, because both signals must have been emitted by the time
    // parseAccessToken() returns.
    QCOMPARE(order, (QStringList{ u"type"_s, u"token"_s }));
    QTRY_COMPARE(order, (QStringList{ u"type"_s, u"token"_s, u"userInfo"_s }));
    // Waits until the analytics request has reached the server, so that the release below has an
    // answer to let go.
    QTRY_COMPARE(m_service.heldAnswers(), 1);
    m_service.releaseHeldAnswers();
    QTRY_COMPARE(order, (QStringList{ u"type"_s, u"token"_s, u"userInfo"_s, u"analyticsId"_s }));
}

// Over HTTP/2 a sign-in's two requests share one connection from the first
// sign-in of a new state on (RFC 9113, section 9.1), and the next sign-in
// stays on it.
void tst_IdentityClient::oneConnectionOverHttp2()
{
    IdentityProvider service;
    QVERIFY(service.start(IdentityProvider::Certificate::Valid, IdentityProvider::apiHostName(),
                          IdentityProvider::Protocol::Http2));
    service.setResponse(profilePath, ScriptedResponse::json(fullProfile));
    service.setResponse(analyticsPath, ScriptedResponse::json(R"({"analyticsId":"an-first"})"));
    // Comes before the new state is created, so its first request already goes to this server.
    service.configureClient();
    // The next call of get(), which is inside manager() below, then creates an instance with a new
    // network manager and no open connections from earlier tests.
    delete AuthenticationState::get();

    QList<bool> http2Used;
    QObject receiver;
    connect(manager(), &QNetworkAccessManager::finished, &receiver,
            [&http2Used](QNetworkReply *reply) {
                http2Used.append(reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool());
            });
    AuthenticationState *state = AuthenticationState::get();
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"first"_s);
    // Both first answers must be in before the script changes, or the first sign-in might receive
    // the second id.
    QTRY_COMPARE(state->analyticsId(), u"an-first"_s);
    QTRY_COMPARE(state->userId(), u"u-42"_s);

    service.setResponse(analyticsPath, ScriptedResponse::json(R"({"analyticsId":"an-next"})"));
    state->setAccessToken(u"next"_s);
    QTRY_COMPARE(state->analyticsId(), u"an-next"_s);
    // Two sign-ins with two requests each make four replies.
    QTRY_COMPARE(http2Used.size(), 4);
    QCOMPARE(http2Used, QList<bool>(4, true));
    // One tunnel and one TLS handshake for the four requests prove that the connection was shared.
    QCOMPARE(service.tunnelTargets(), QByteArrayList{ IdentityProvider::apiHostName() + ":443" });
    QCOMPARE(service.tlsConnections(), 1);
    // Exactly four, so no request was repeated along the way.
    QCOMPARE(service.requests().size(), 4);
}

void tst_IdentityClient::protocols_data()
{
    QTest::addColumn<IdentityProvider::Protocol>("protocol");
    QTest::newRow("HTTP/1.1") << IdentityProvider::Protocol::Http1;
    QTest::newRow("HTTP/2 over ALPN") << IdentityProvider::Protocol::Http2;
}

void tst_IdentityClient::protocols()
{
    QFETCH(IdentityProvider::Protocol, protocol);

    IdentityProvider service;
    QVERIFY(service.start(IdentityProvider::Certificate::Valid, IdentityProvider::apiHostName(),
                          protocol));
    service.setResponse(profilePath, ScriptedResponse::json(fullProfile));
    // One request succeeds and the other fails, so both outcomes are tried over each protocol.
    service.setResponse(analyticsPath, ScriptedResponse::json("{}", 404));
    service.configureClient();

    QList<bool> http2Used;
    QObject receiver;
    connect(manager(), &QNetworkAccessManager::finished, &receiver,
            [&http2Used](QNetworkReply *reply) {
                http2Used.append(reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool());
            });
    // The pattern ends at the line break after the error name, so the header lines that follow,
    // which may differ between the protocols, do not matter.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(u"^Failed to retrieve analytics Id, reply error: "
                                            "QNetworkReply::ContentNotFoundError\n"_s));
    AuthenticationState *state = AuthenticationState::get();
    QSignalSpy userInfoChanged(state, &AuthenticationState::userInfoChanged);
    state->setAccessTokenType(u"Bearer"_s);
    // The number of the protocol is part of the token, and the loop below expects it in both
    // recorded requests.
    state->setAccessToken(u"over-"_s + QString::number(int(protocol)));
    // Counts finished replies, since the failed analytics request emits no signal while the id is
    // empty.
    QTRY_COMPARE(http2Used.size(), 2);

    const bool expectHttp2 = protocol == IdentityProvider::Protocol::Http2;
    QCOMPARE(http2Used, (QList<bool>{ expectHttp2, expectHttp2 }));
    QCOMPARE(userInfoChanged.size(), 1);
    QCOMPARE(state->userId(), u"u-42"_s);
    QCOMPARE(state->analyticsId(), QString());
    for (const Hv::Local::RecordedRequest &request : service.requests()) {
        QCOMPARE(request.headerValues("Authorization"),
                 QByteArrayList{ "Bearer over-" + QByteArray::number(int(protocol)) });
    }
    QCOMPARE(service.requests().size(), 2);
}

void tst_IdentityClient::requestForm_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("expectedAuthorization");

    QTest::newRow("ascii") << u"eyJhbGciOi.J9-_x"_s << "Bearer eyJhbGciOi.J9-_x"_ba;
    // The token goes out as Latin-1: the accented letter is the single byte E9, not two bytes of
    // UTF-8.
    QTest::newRow("latin-1") << u"caf\u00e9"_s << "Bearer caf\xe9"_ba;
    // A character that Latin-1 lacks becomes a question mark for each UTF-16 unit. The euro sign
    // is one unit and gives one mark; the clef lies beyond the basic plane, takes two units and
    // gives two.
    QTest::newRow("outside latin-1") << u"a\u20acb\U0001D11Ec"_s << "Bearer a?b??c"_ba;
}

void tst_IdentityClient::requestForm()
{
    QFETCH(QString, token);
    QFETCH(QByteArray, expectedAuthorization);

    // What Qt itself sends for a plain GET, for comparison.
    QNetworkAccessManager plainManager;
    std::unique_ptr<QNetworkReply> plainReply(plainManager.get(QNetworkRequest(QUrl(
            "https://"_L1 + QLatin1StringView(IdentityProvider::apiHostName()) + "/plain"_L1))));
    QTRY_VERIFY(plainReply->isFinished());
    // Without a recorded request this is an empty record, and the check of its method fails.
    const Hv::Local::RecordedRequest plain = m_service.requestsFor("/plain").value(0);
    QCOMPARE(plain.method, "GET");

    AuthenticationState *state = AuthenticationState::get();
    QSignalSpy userInfoChanged(state, &AuthenticationState::userInfoChanged);
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(token);
    QTRY_COMPARE(userInfoChanged.size(), 1);
    // The plain request and the two of the sign-in.
    QTRY_COMPARE(m_service.requests().size(), 3);

    for (const QByteArray &path : { profilePath, analyticsPath }) {
        const QList<Hv::Local::RecordedRequest> requests = m_service.requestsFor(path);
        QCOMPARE(requests.size(), 1);
        const Hv::Local::RecordedRequest &request = requests.first();
        QCOMPARE(request.method, "GET");
        QCOMPARE(request.headerValues("Authorization"), QByteArrayList{ expectedAuthorization });
        // The header has no port because 443 is the default for https.
        QCOMPARE(request.headerValues("Host"), QByteArrayList{ IdentityProvider::apiHostName() });
        // Nothing besides the token is added to what Qt sends anyway.
        Hv::Local::HeaderList others;
        for (const auto &header : request.headers) {
            // Takes out the one header that may differ. The rest must equal what the plain request
            // sent, in value and in order.
            if (header.first.compare("Authorization", Qt::CaseInsensitive) != 0)
                others.append(header);
        }
        QCOMPARE(others, plain.headers);
    }
    const QByteArrayList targets = m_service.tunnelTargets();
    // Compared as a set, since the number of tunnels may vary; what matters is that they all lead
    // to one host.
    QCOMPARE(QSet<QByteArray>(targets.cbegin(), targets.cend()),
             QSet<QByteArray>{ IdentityProvider::apiHostName() + ":443" });
}

void tst_IdentityClient::tokenCannotInjectHeaders()
{
    // Qt refuses a header value with a line break, so the request goes out
    // without the Authorization header, and no header is smuggled in.
    QTest::ignoreMessage(QtWarningMsg, "HTTP header value contained illegal character(s)");
    // Each call covers one message, and both requests of the sign-in bring the warning. An
    // expected message that stays away fails the test, too.
    QTest::ignoreMessage(QtWarningMsg, "HTTP header value contained illegal character(s)");
    AuthenticationState *state = AuthenticationState::get();
    QSignalSpy userInfoChanged(state, &AuthenticationState::userInfoChanged);
    state->setAccessTokenType(u"Bearer"_s);
    // If the line break got through, the server would read the rest as a header of its own.
    state->setAccessToken(u"abc\r\nX-Injected: yes"_s);
    QTRY_COMPARE(userInfoChanged.size(), 1);
    QTRY_COMPARE(m_service.requests().size(), 2);
    for (const Hv::Local::RecordedRequest &request : m_service.requests()) {
        // An empty list means that the header is absent, not that its value is empty.
        QCOMPARE(request.headerValues("Authorization"), QByteArrayList());
        QCOMPARE(request.headerValues("X-Injected"), QByteArrayList());
    }
}

void tst_IdentityClient::failedRequest_data()
{
    QTest::addColumn<QByteArray>("failingPath");
    QTest::addColumn<ScriptedResponse>("response");
    QTest::addColumn<QString>("expectedWarning");

    // The body of two bytes is why the warnings in the rows below end with content-length 2.
    auto withHeaders = [](int status, const HeaderList &headers) {
        ScriptedResponse response;
        response.status = status;
        response.headers = headers;
        response.body = "{}";
        return response;
    };
    // Serves a whole profile but with the fault, even on the analytics path, where just the broken
    // transfer counts.
    auto fault = [](ScriptedResponse::Fault fault) {
        ScriptedResponse response = ScriptedResponse::json(fullProfile);
        response.fault = fault;
        return response;
    };
    const HeaderList twoHeaders
            = { { "Content-Type", "application/json" }, { "X-Request-Id", "r-17" } };
    // Qt reports header names in lower case.
    const QString twoHeaderLines
            = headerLines(twoHeaders) + "\n\tReply header: content-length 2"_L1;

    // The expected text is the complete warning, so a header line too many or in another order
    // fails the row.
    QTest::newRow("profile 404") << profilePath << withHeaders(404, twoHeaders)
                                 << profileFailure + "QNetworkReply::ContentNotFoundError"_L1
                    + twoHeaderLines;
    QTest::newRow("analytics 500")
            << analyticsPath << withHeaders(500, twoHeaders)
            << analyticsFailure + "QNetworkReply::InternalServerError"_L1 + twoHeaderLines;
    QTest::newRow("profile 401 with a challenge")
            << profilePath
            << withHeaders(401, { { "WWW-Authenticate", R"(Bearer error="invalid_token")" } })
            << profileFailure + "QNetworkReply::AuthenticationRequiredError"_L1
                    + "\n\tReply header: www-authenticate Bearer error=\"invalid_token\""_L1
                    + "\n\tReply header: content-length 2"_L1;
    // Both cookie headers lose their values, whatever the case of their names. X-Cookie-Hint
    // merely has cookie in its name and stays readable.
    QTest::newRow("session cookies are redacted")
            << analyticsPath
            << withHeaders(403,
                           { { "Set-Cookie", "session=s3cr3t; Secure" },
                             { "set-cookie2", "legacy=s3cr3t" },
                             { "X-Cookie-Hint", "visible" } })
            << analyticsFailure + "QNetworkReply::ContentAccessDenied"_L1
                    + "\n\tReply header: set-cookie <redacted>"_L1
                    + "\n\tReply header: set-cookie2 <redacted>"_L1
                    + "\n\tReply header: x-cookie-hint visible"_L1
                    + "\n\tReply header: content-length 2"_L1;
    // No headers arrived, so the warning ends with the error name.
    QTest::newRow("closed before the headers")
            << profilePath << fault(ScriptedResponse::Fault::CloseBeforeHeaders)
            << profileFailure + "QNetworkReply::RemoteHostClosedError"_L1;
    // The headers came through before the break, so they are listed. The content length is the
    // announced one, not the number of bytes received.
    QTest::newRow("closed in the body")
            << analyticsPath << fault(ScriptedResponse::Fault::CloseInBody)
            << analyticsFailure + "QNetworkReply::RemoteHostClosedError"_L1
                    + "\n\tReply header: content-type application/json"_L1
                    + "\n\tReply header: content-length "_L1 + QString::number(fullProfile.size())
                    + "\n\tReply header: connection close"_L1;
}

void tst_IdentityClient::failedRequest()
{
    QFETCH(QByteArray, failingPath);
    QFETCH(ScriptedResponse, response);
    QFETCH(QString, expectedWarning);

    AuthenticationState *state = AuthenticationState::get();
    // Fills both values first, because a reset of something already empty would prove nothing.
    signIn("before-failure-" + QByteArray::number(++m_tokenSerial));
    QCOMPARE(state->userId(), u"u-42"_s);
    QCOMPARE(state->analyticsId(), u"an-42"_s);

    m_service.setResponse(failingPath, response);
    // The text must match in full and has to be announced before the request is sent.
    QTest::ignoreMessage(QtWarningMsg, expectedWarning.toUtf8().constData());
    // Created after the healthy sign-in, whose signals would otherwise be in the list.
    EventLog log(state);
    const QByteArray failingToken = "failing-" + QByteArray::number(m_tokenSerial);
    signIn(failingToken);
    // Nothing goes again beyond what Qt itself sends after such a fault: the
    // service may have processed the request.
    QVERIFY(HvTest::settle());
    // Qt may send a GET again by itself when a connection closes early. The expected number is
    // therefore measured with a bare manager under the same fault instead of being fixed at one.
    QCOMPARE(requestsWith(failingPath, failingToken), requestsOfBareManager(failingPath));

    // The reset follows the warning; the other request's value stays as served.
    const QString afterWarning = log.events.value(log.events.indexOf(u"warning"_s) + 1);
    // The other request's signal may come before the warning or after the reset, so the test looks
    // at the entry right behind the warning and not at a fixed position.
    if (failingPath == profilePath) {
        QCOMPARE(afterWarning, u"userInfoChanged"_s);
        QCOMPARE(profileOf(state), emptyProfile());
        QCOMPARE(state->analyticsId(), u"an-42"_s);
    } else {
        QCOMPARE(afterWarning, u"analyticsIdChanged:"_s);
        QCOMPARE(state->analyticsId(), QString());
        QCOMPARE(state->userId(), u"u-42"_s);
    }
}

void tst_IdentityClient::failedAnalyticsWhileEmptyEmitsNothing()
{
    // A failed analytics request while the id is empty warns and emits nothing.
    AuthenticationState *state = AuthenticationState::get();
    m_service.setResponse(analyticsPath, ScriptedResponse::json("{}", 503));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(u"^Failed to retrieve analytics Id, reply error: "
                                            "QNetworkReply::ServiceUnavailableError\n"_s));
    // The id is empty at this point because cleanup() signed out after the test before.
    EventLog log(state);
    signIn("unavailable");
    // The warning is waited for by itself, as no signal marks the end of this request.
    QTRY_COMPARE(log.events.count(u"warning"_s), 1);
    QCOMPARE(log.events.count(u"userInfoChanged"_s), 1);
    QCOMPARE(log.events.filter(u"analyticsIdChanged"_s), QStringList());
    QCOMPARE(state->userId(), u"u-42"_s);
}

void tst_IdentityClient::disabledWarningsStillReset()
{
    AuthenticationState *state = AuthenticationState::get();
    signIn("quiet-before");
    m_service.setResponse(profilePath, ScriptedResponse::json("{}", 500));
    // Turns off the warnings of this one category. No ignoreMessage() is set, so a warning that
    // got through would fail the test.
    QLoggingCategory::setFilterRules(u"hv.auth.warning=false"_s);
    QVERIFY(!HV_AUTHENTICATION().isWarningEnabled());
    EventLog log(state);
    signIn("quiet");
    // Restored before the log is compared, because a failed comparison returns at once and would
    // leave the category silent for later tests.
    QLoggingCategory::setFilterRules(QString());
    QVERIFY(HV_AUTHENTICATION().isWarningEnabled());

    // The reset of the profile is the single event. The analytics id is served again with the same
    // value and so stays quiet.
    QCOMPARE(log.events, QStringList{ u"userInfoChanged"_s });
    QCOMPARE(profileOf(state), emptyProfile());
}

void tst_IdentityClient::redirectWithinOrigin()
{
    ScriptedResponse moved;
    moved.status = 302;
    // The target has the same scheme, host and port, so the client may follow and take the token
    // along.
    moved.headers
            = { { "Location", "https://" + IdentityProvider::apiHostName() + "/moved/profile" } };
    m_service.setResponse(profilePath, moved);
    m_service.setResponse("/moved/profile", ScriptedResponse::json(fullProfile));

    AuthenticationState *state = AuthenticationState::get();
    // The redirect adds a third request. signIn() accepts that because it waits for at least two.
    signIn("redirected");
    QCOMPARE(state->userId(), u"u-42"_s);
    const QList<Hv::Local::RecordedRequest> followed = m_service.requestsFor("/moved/profile");
    QCOMPARE(followed.size(), 1);
    // The redirected request must carry the token as well, or the service could not tell whose
    // profile to send.
    QCOMPARE(followed.first().headerValues("Authorization"), QByteArrayList{ "Bearer redirected" });
}

void tst_IdentityClient::redirectToOtherOriginFails()
{
    ScriptedResponse moved;
    moved.status = 302;
    moved.headers = { { "Location", "https://" + IdentityProvider::otherHostName() + "/collect" } };
    m_service.setResponse(profilePath, moved);
    // A full profile waits at the other host. If the client did follow, the fields would be filled
    // and the request recorded.
    m_otherOrigin.setResponse("/collect", ScriptedResponse::json(fullProfile));

    AuthenticationState *state = AuthenticationState::get();
    // The warning shows the headers of the redirect itself, including where it pointed.
    QTest::ignoreMessage(QtWarningMsg,
                         (profileFailure + "QNetworkReply::InsecureRedirectError"_L1
                          + "\n\tReply header: location https://"_L1
                          + QLatin1StringView(IdentityProvider::otherHostName())
                          + "/collect\n\tReply header: content-length 0"_L1)
                                 .toUtf8()
                                 .constData());
    signIn("not-for-others");
    QCOMPARE(profileOf(state), emptyProfile());
    QVERIFY(m_otherOrigin.requests().isEmpty());
    // Not even a tunnel to the other host was opened, so the client stopped before connecting.
    QVERIFY(!m_service.tunnelTargets().contains(IdentityProvider::otherHostName() + ":443"));
}

void tst_IdentityClient::staleRepliesApplyNothing()
{
    // The first account's answers are held until the second's have arrived.
    ScriptedResponse heldProfile = ScriptedResponse::json(R"({"userId":"first-user"})");
    heldProfile.held = true;
    ScriptedResponse heldFailure = ScriptedResponse::json("{}", 500);
    heldFailure.held = true;
    // This form of setResponse() also takes a token, which gives the two accounts different
    // answers on the same path.
    m_service.setResponse(profilePath, "first", heldProfile);
    m_service.setResponse(analyticsPath, "first", heldFailure);
    m_service.setResponse(profilePath, "second",
                          ScriptedResponse::json(R"({"userId":"second-user"})"));
    m_service.setResponse(analyticsPath, "second",
                          ScriptedResponse::json(R"({"analyticsId":"an-2"})"));

    // A stale failure still reports itself, but changes nothing.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(u"^Failed to retrieve analytics Id, reply error: "
                                            "QNetworkReply::InternalServerError\n"_s));
    AuthenticationState *state = AuthenticationState::get();
    // Counts the replies of both sign-ins, stale ones included.
    QSignalSpy finished(manager(), &QNetworkAccessManager::finished);
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"first"_s);
    // Follows without a return to the event loop, so the first token is replaced before any of its
    // answers can be handled.
    state->setAccessToken(u"second"_s);
    QTRY_COMPARE(state->userId(), u"second-user"_s);
    QTRY_COMPARE(state->analyticsId(), u"an-2"_s);
    QTRY_COMPARE(m_service.heldAnswers(), 2);
    // Just the second account's replies have finished; the first account's two are still held.
    QCOMPARE(finished.size(), 2);

    // Starts now, when the second account's values are in place, so whatever it records comes from
    // the stale replies.
    EventLog log(state);
    m_service.releaseHeldAnswers();
    QTRY_COMPARE(finished.size(), 4);
    // Deletes the finished replies now, so that anything their destruction sets off is in the log
    // before it is compared.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(log.events, QStringList{ u"warning"_s });
    QCOMPARE(state->userId(), u"second-user"_s);
    QCOMPARE(state->analyticsId(), u"an-2"_s);
}

void tst_IdentityClient::signOutWhilePending()
{
    ScriptedResponse slowProfile = ScriptedResponse::json(fullProfile);
    // Long enough for the sign-out to come between the request and its answer.
    slowProfile.delayMs = 200;
    ScriptedResponse slowId = ScriptedResponse::json(R"({"analyticsId":"an-42"})");
    slowId.delayMs = 200;
    m_service.setResponse(profilePath, slowProfile);
    m_service.setResponse(analyticsPath, slowId);

    AuthenticationState *state = AuthenticationState::get();
    QSignalSpy finished(manager(), &QNetworkAccessManager::finished);
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"leaving"_s);
    // Makes sure that both requests have reached the server, so the sign-out really meets pending
    // ones.
    QTRY_COMPARE(m_service.requests().size(), 2);

    EventLog log(state);
    state->setAccessToken(QString());
    // Compared without waiting: signing out notifies at once. The id was still empty, so there is
    // no signal for it.
    QCOMPARE(log.events, QStringList{ u"userInfoChanged"_s });
    // Both replies must finish, however they end, before the log is compared again. The second
    // comparison shows that they added nothing, not even a warning.
    QTRY_COMPARE(finished.size(), 2);
    QCOMPARE(log.events, QStringList{ u"userInfoChanged"_s });
    QCOMPARE(profileOf(state), emptyProfile());
    QCOMPARE(state->analyticsId(), QString());
}

void tst_IdentityClient::repliesAreReleased()
{
    // One reply succeeds and one fails, because both ways through the handlers have to release
    // their reply.
    m_service.setResponse(analyticsPath, ScriptedResponse::json("{}", 404));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(u"^Failed to retrieve analytics Id, reply error: "
                                            "QNetworkReply::ContentNotFoundError\n"_s));
    AuthenticationState *state = AuthenticationState::get();
    // A guarded pointer turns null when its reply is deleted, yet its entry stays in the list, so
    // the size still counts the finished replies.
    QList<QPointer<QNetworkReply>> replies;
    QObject receiver;
    connect(manager(), &QNetworkAccessManager::finished, &receiver,
            [&replies](QNetworkReply *reply) { replies.append(reply); });
    QSignalSpy userInfoChanged(state, &AuthenticationState::userInfoChanged);
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"released"_s);
    QTRY_COMPARE(replies.size(), 2);
    // Still there while the handlers' signals are delivered...
    QCOMPARE(userInfoChanged.size(), 1);
    // ...and gone once control is back in the event loop.
    QTRY_VERIFY(std::all_of(replies.cbegin(), replies.cend(),
                            [](const QPointer<QNetworkReply> &reply) { return reply.isNull(); }));
    // The release itself must not bring another notification.
    QCOMPARE(userInfoChanged.size(), 1);
}

void tst_IdentityClient::destroyedWhilePending()
{
    ScriptedResponse slow = ScriptedResponse::json(fullProfile);
    slow.delayMs = 100;
    m_service.setResponse(profilePath, slow);
    m_service.setResponse(analyticsPath, slow);

    // Turns null with the deletion, which the check after the delete relies on.
    QPointer<AuthenticationState> state = AuthenticationState::get();
    QSignalSpy userInfoChanged(state.data(), &AuthenticationState::userInfoChanged);
    QSignalSpy analyticsIdChanged(state.data(), &AuthenticationState::analyticsIdChanged);
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(u"doomed"_s);
    // Without this wait the state might be deleted before its requests went out, and no answer
    // would be pending.
    QTRY_COMPARE(m_service.requests().size(), 2);

    // The network manager is part of the state, so its open replies end here too, and this must
    // raise no warning either.
    delete state.data();
    QVERIFY(!state);

    // The answers come due after the connections closed; nothing reaches a handler.
    QTRY_COMPARE(m_service.answeredRequests(), 2);
    QCOMPARE(userInfoChanged.size(), 0);
    QCOMPARE(analyticsIdChanged.size(), 0);

    // A fresh instance takes over and works.
    AuthenticationState *fresh = AuthenticationState::get();
    QVERIFY(fresh);
    // The slow answers are still set, so the healthy ones are put back before the new instance
    // signs in.
    m_service.setResponse(profilePath, ScriptedResponse::json(fullProfile));
    m_service.setResponse(analyticsPath, ScriptedResponse::json(R"({"analyticsId":"an-42"})"));
    signIn("after-restart");
    QCOMPARE(fresh->userId(), u"u-42"_s);
}

void tst_IdentityClient::faultMatrix_data()
{
    QTest::addColumn<QByteArray>("faultyPath");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<Outcome>("faultyOutcome");
    QTest::addColumn<Outcome>("otherOutcome");

    // The defaults of the struct: the value arrives and no warning is expected.
    const Outcome served;
    // The value is reset without a warning, as for a body that arrives whole but can't be used.
    const Outcome empty{ false, QString() };
    // The value is reset, and a warning names this error.
    auto failed = [](const char *error) { return Outcome{ false, QString::fromLatin1(error) }; };
    auto fault = [](Fault::Kind kind) {
        Fault fault;
        fault.kind = kind;
        return fault;
    };
    auto status = [](int code) { return Fault{ Fault::Status, code, {} }; };
    auto body = [](const QByteArray &content) { return Fault{ Fault::Body, 200, content }; };

    // 20 MiB. Its row cuts the closing brace off the full profile, appends the id and this padding
    // and closes the object again, so the result is valid JSON for either path.
    const QByteArray padding(20 * 1024 * 1024, 'x');
    // The ids stand before the deep part, but the parser gives up at its nesting limit and rejects
    // the document as a whole. The text deep must therefore not turn up in either value.
    const QByteArray deeplyNested = R"({"userId":"deep","analyticsId":"deep","x":)"
            + QByteArray(10000, '[') + QByteArray(10000, ']') + '}';

    const struct
    {
        const char *name;
        Fault fault;
        Outcome faulty;
        // What happens to the request that was not aimed at. It is served when the fault lies in
        // one answer, and fails alike when the connection or the certificate is at fault.
        Outcome other;
    } faults[] = {
        { "400", status(400), failed("ProtocolInvalidOperationError"), served },
        { "401", status(401), failed("AuthenticationRequiredError"), served },
        { "403", status(403), failed("ContentAccessDenied"), served },
        { "404", status(404), failed("ContentNotFoundError"), served },
        { "429", status(429), failed("UnknownContentError"), served },
        { "500", status(500), failed("InternalServerError"), served },
        { "503", status(503), failed("ServiceUnavailableError"), served },
        { "refused connection", fault(Fault::Refused), failed("ProxyConnectionRefusedError"),
          failed("ProxyConnectionRefusedError") },
        { "closed before the headers", fault(Fault::CloseBeforeHeaders),
          failed("RemoteHostClosedError"), served },
        { "closed in the body", fault(Fault::CloseInBody), failed("RemoteHostClosedError"),
          served },
        { "slow answer overtaken", fault(Fault::Overtaken), served, served },
        { "untrusted certificate", fault(Fault::UntrustedCertificate),
          failed("SslHandshakeFailedError"), failed("SslHandshakeFailedError") },
        { "certificate for another host", fault(Fault::WrongHostCertificate),
          failed("SslHandshakeFailedError"), failed("SslHandshakeFailedError") },
        { "20 MiB body",
          body(fullProfile.chopped(1) + R"(,"analyticsId":"an-42","padding":")" + padding + "\"}"),
          served, served },
        { "JSON nested 10000 deep", body(deeplyNested), empty, served },
        { "invalid UTF-8", body("{\"userId\":\"\xff\xfe\",\"analyticsId\":\"\xc3\"}"), empty,
          served },
        { "empty body", body(QByteArray()), empty, served },
    };
    // Crosses the 17 faults with the two paths, which gives 34 rows with names such as profile:
    // 404.
    for (const QByteArray &path : { profilePath, analyticsPath }) {
        for (const auto &row : faults) {
            QTest::addRow("%s: %s", path == profilePath ? "profile" : "analytics", row.name)
                    << path << row.fault << row.faulty << row.other;
        }
    }
}

void tst_IdentityClient::faultMatrix()
{
    QFETCH(QByteArray, faultyPath);
    QFETCH(Fault, fault);
    QFETCH(Outcome, faultyOutcome);
    QFETCH(Outcome, otherOutcome);

    // Signed in first, so that every reset shows.
    AuthenticationState *state = AuthenticationState::get();
    // Kept in a variable because several tokens of this row are built from it, with prefixes such
    // as healthy, slow and fast.
    const QByteArray serial = QByteArray::number(++m_tokenSerial);
    signIn("healthy-" + serial);
    // The reference for an unharmed profile, both after the fault and at the end.
    const QVariantMap servedProfile = profileOf(state);

    // Declared outside the switch, so that it is still running when the requests go out after it.
    IdentityProvider impostor;
    switch (fault.kind) {
    case Fault::Status:
        m_service.setResponse(faultyPath, ScriptedResponse::json(R"({"error":"x"})", fault.status));
        break;
    case Fault::Body: m_service.setResponse(faultyPath, ScriptedResponse::json(fault.body)); break;
    case Fault::CloseBeforeHeaders:
    case Fault::CloseInBody: {
        ScriptedResponse response = ScriptedResponse::json(fullProfile);
        response.fault = fault.kind == Fault::CloseInBody
                ? ScriptedResponse::Fault::CloseInBody
                : ScriptedResponse::Fault::CloseBeforeHeaders;
        m_service.setResponse(faultyPath, response);
        break;
    }
    case Fault::Overtaken: {
        // Holds both members, so it would be visible on either path if the late answer were
        // applied.
        ScriptedResponse slow
                = ScriptedResponse::json(R"({"userId":"stale","analyticsId":"stale"})");
        slow.delayMs = 300;
        // Tied to the slow token; the fast token of the same row gets the healthy answer from
        // init().
        m_service.setResponse(faultyPath, "slow-" + serial, slow);
        break;
    }
    case Fault::Refused: {
        // Listening on port 0 yields a free port. After the close nothing answers there, so a
        // connection is refused at once instead of timing out.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 closedPort = probe.serverPort();
        probe.close();
        IdentityProvider::configureClient(closedPort);
        break;
    }
    case Fault::UntrustedCertificate:
    case Fault::WrongHostCertificate:
        // The first certificate has an issuer the client does not trust; the second was made out
        // to another host name. Either way the TLS handshake has to fail.
        QVERIFY(impostor.start(fault.kind == Fault::UntrustedCertificate
                                       ? IdentityProvider::Certificate::Untrusted
                                       : IdentityProvider::Certificate::OtherHostName));
        // A usable answer is ready, so a client that took the certificate would be given away by
        // its request.
        impostor.setResponse(faultyPath, ScriptedResponse::json(fullProfile));
        impostor.configureClient();
        break;
    }

    const bool profileFaulty = faultyPath == profilePath;
    // Turns the row's faulty and other outcomes into one for each request, so the checks below
    // need not know which path was hit.
    const Outcome profileOutcome = profileFaulty ? faultyOutcome : otherOutcome;
    const Outcome analyticsOutcome = profileFaulty ? otherOutcome : faultyOutcome;
    int expectedWarnings = 0;
    for (const auto &[prefix, outcome] : { std::pair{ profileFailure, profileOutcome },
                                           std::pair{ analyticsFailure, analyticsOutcome } }) {
        // An expected message that never comes fails the test, so a row without an error must not
        // announce one.
        if (outcome.error.isEmpty())
            continue;
        ++expectedWarnings;
        // After the error name the pattern demands a line break or the end, so a longer name that
        // merely begins the same way does not match. Header lines may follow the break.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(u'^' + QRegularExpression::escape(prefix)
                                                + "QNetworkReply::"_L1 + outcome.error
                                                + "(\\n|$)"_L1));
    }

    // Set up after the healthy sign-in and the preparations, so just the faulty sign-in is
    // recorded.
    EventLog log(state);
    QSignalSpy finished(manager(), &QNetworkAccessManager::finished);
    state->setAccessToken(
            QString::fromLatin1((fault.kind == Fault::Overtaken ? "slow-" : "faulty-") + serial));
    // Sent right behind the slow token, whose answer then belongs to a sign-in that is no longer
    // current.
    if (fault.kind == Fault::Overtaken)
        state->setAccessToken(QString::fromLatin1("fast-" + serial));
    // Two requests for each token, and the overtaken row sets two tokens.
    const int expectedReplies = fault.kind == Fault::Overtaken ? 4 : 2;
    // The wait is longer than usual because one row transfers 20 MiB through TLS.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), expectedReplies, 20000);
    QTRY_VERIFY(manager()->findChildren<QNetworkReply *>().isEmpty());
    // A failed handshake: the server never saw a request, let alone the token.
    if (fault.kind == Fault::UntrustedCertificate || fault.kind == Fault::WrongHostCertificate)
        QCOMPARE(impostor.requests().size(), 0);

    // Exactly the warnings and resets that belong to the outcome, nothing else.
    const QString expectedId = analyticsOutcome.valueKept ? u"an-42"_s : QString();
    QCOMPARE(profileOf(state), profileOutcome.valueKept ? servedProfile : emptyProfile());
    QCOMPARE(state->analyticsId(), expectedId);
    // The profile notifies once in each row, whether by its answer or by its reset.
    QStringList expectedEvents = { u"userInfoChanged"_s };
    // A served id equals the one from the healthy sign-in and emits nothing, so a signal is due
    // only when the id is emptied.
    if (!analyticsOutcome.valueKept)
        expectedEvents.append(u"analyticsIdChanged:"_s);
    QStringList events = log.events;
    // removeAll() returns how many entries it took out, so this counts the warnings and leaves the
    // signals for the comparison below.
    QCOMPARE(events.removeAll(u"warning"_s), expectedWarnings);
    // The two requests may finish in either order, so the events are compared sorted.
    std::sort(events.begin(), events.end());
    std::sort(expectedEvents.begin(), expectedEvents.end());
    QCOMPARE(events, expectedEvents);

    // And the client is healthy afterwards.
    m_service.configureClient();
    // Puts back the healthy answers in place of the fault and clears the records.
    init();
    // Uses the same state and network manager as the faulty sign-in, so anything left broken in
    // them would show here.
    signIn("after-" + serial);
    QCOMPARE(profileOf(state), servedProfile);
    QCOMPARE(state->analyticsId(), u"an-42"_s);
}

HV_TEST_GUILESS_MAIN(tst_IdentityClient)

#include "tst_identityclient.moc"
