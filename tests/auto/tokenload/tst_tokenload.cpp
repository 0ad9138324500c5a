// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Thousands of token changes while the answers for earlier tokens are still
// under way, over HTTP/1.1 and HTTP/2: the last token's answers win, and
// every reply is released.

#include <HVAuthentication/authenticationstate.h>

#include "authenticationstate_p.h"
#include "identityprovider.h"
#include "outboundguard.h"

#include <QtNetwork/qnetworkreply.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;
using Hv::Local::analyticsPath;
using Hv::Local::IdentityProvider;
using Hv::Local::profilePath;
using Hv::Local::ScriptedResponse;

namespace {

// Shorter than the binary's ctest timeout, so that a stuck run still says
// how far it came.
constexpr int loadTimeoutMs = 200 * 1000;

} // namespace

class tst_TokenLoad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { QTest::failOnWarning(); }
    void manyTokenChangesWhilePending_data();
    void manyTokenChangesWhilePending();
};

void tst_TokenLoad::manyTokenChangesWhilePending_data()
{
    QTest::addColumn<IdentityProvider::Protocol>("protocol");
    QTest::addColumn<int>("changes");
    QTest::newRow("HTTP/1.1") << IdentityProvider::Protocol::Http1 << 10000;
    // Qt 6.8's HTTP/2 client walks every queued request for each one it
    // queues (QHttp2ProtocolHandler::sendRequest looks each one up among the
    // pushed answers), so a queue of n requests costs n squared: 10,000
    // token changes take minutes of its thread's time, 1,000 a second or
    // two. With 2,000, under the load of the whole suite, the local
    // service's HTTP/2 server sometimes closed the connection.
    QTest::newRow("HTTP/2") << IdentityProvider::Protocol::Http2 << 1000;
}

void tst_TokenLoad::manyTokenChangesWhilePending()
{
    QFETCH(IdentityProvider::Protocol, protocol);
    QFETCH(int, changes);
    IdentityProvider service;
    QVERIFY(service.start(IdentityProvider::Certificate::Valid, IdentityProvider::apiHostName(),
                          protocol));
    service.configureClient();

    // Answers for some tokens are slow, so replies finish out of order.
    ScriptedResponse slowProfile = ScriptedResponse::json(R"({"userId":"stale"})");
    slowProfile.delayMs = 50;
    for (int i = 0; i < changes; i += 97)
        service.setResponse(profilePath, "load-" + QByteArray::number(i), slowProfile);
    service.setResponse(profilePath, ScriptedResponse::json(R"({"userId":"stale"})"));
    service.setResponse(analyticsPath, ScriptedResponse::json(R"({"analyticsId":"stale"})"));
    service.setResponse(profilePath, "load-final",
                        ScriptedResponse::json(R"({"userId":"u-42","lastName":"Lovelace"})"));
    service.setResponse(analyticsPath, "load-final",
                        ScriptedResponse::json(R"({"analyticsId":"an-final"})"));

    AuthenticationState *state = AuthenticationState::get();
    // Thousands of requests queued at once wait in Qt's queue for longer than
    // the default transfer timeout, which runs from the moment a request is
    // made.
    state->d_func()->transferTimeout = std::chrono::milliseconds(loadTimeoutMs);
    QNetworkAccessManager *manager = &state->d_func()->networkAccessManager;
    QSignalSpy finished(manager, &QNetworkAccessManager::finished);
    state->setAccessTokenType(u"Bearer"_s);
    for (int i = 0; i < changes - 1; ++i) {
        state->setAccessToken("load-"_L1 + QString::number(i));
        if (i % 100 == 0)
            QCoreApplication::processEvents();
    }
    state->setAccessToken(u"load-final"_s);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2 * changes, loadTimeoutMs);
    QTRY_VERIFY(manager->findChildren<QNetworkReply *>().isEmpty());

    QCOMPARE(state->userId(), u"u-42"_s);
    QCOMPARE(state->lastName(), u"Lovelace"_s);
    QCOMPARE(state->analyticsId(), u"an-final"_s);
}

HV_TEST_GUILESS_MAIN(tst_TokenLoad)

#include "tst_tokenload.moc"
