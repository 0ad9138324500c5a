// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include <HVAuthentication/authenticationstate.h>

#include "identityprovider.h"
#include "outboundguard.h"
#include "unansweredrequests.h"

#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qresource.h>
#include <QtQml/qqmlcomponent.h>
#include <QtQml/qqmlengine.h>
#include <QtTest/qtest.h>

#include <algorithm>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;
using Hv::Authentication::BearerTokenType;
using Hv::Authentication::InvalidTokenType;

namespace {

constexpr auto moduleResourceDir = ":/qt-project.org/imports/Halvane/Authentication"_L1;
constexpr auto tokenTypeNamesFile = ":/qt/qml/HvTest/QmlModule/TokenTypeNames.qml"_L1;

const QByteArray expectedQmldir = "module Halvane.Authentication\r\n"
                                  "linktarget Halvane::HVAuthentication_qml_plugin\r\n"
                                  "plugin HVAuthentication_qml_plugin\r\n"
                                  "classname HVAuthentication\r\n"
                                  "typeinfo HVAuthentication.qmltypes\r\n"
                                  "depends QtQuick\r\n"
                                  "prefer :/qt-project.org/imports/Halvane/Authentication/\r\n"
                                  "\r\n";

struct CompiledCode
{
    QString function;
    bool inCpp;
    QString message;
};

// qmlcachegen's report on the bindings and functions of the files it
// compiled. Qt 6.8 writes a list of modules and a flag for each entry; later
// versions an object that holds the modules, and a result code (0: compiled).
QList<CompiledCode> compiledCode(const QByteArray &report)
{
    const QJsonDocument document = QJsonDocument::fromJson(report);
    const QJsonArray modules
            = document.isArray() ? document.array() : document["modules"_L1].toArray();
    QList<CompiledCode> compiled;
    for (const QJsonValue module : modules) {
        for (const QJsonValue file : module["moduleFiles"_L1].toArray()) {
            for (const QJsonValue entry : file["entries"_L1].toArray()) {
                const QJsonValue result = entry["codegenResult"_L1];
                compiled.append({ entry["functionName"_L1].toString(),
                                  result.isUndefined() ? entry["codegenSuccessfull"_L1].toBool()
                                                       : result.toInt(-1) == 0,
                                  result.isUndefined() ? entry["errorMessage"_L1].toString()
                                                       : entry["message"_L1].toString() });
            }
        }
    }
    return compiled;
}

bool pluginIsLoaded()
{
    QFile maps(u"/proc/self/maps"_s);
    return maps.open(QIODevice::ReadOnly)
            && maps.readAll().contains("/Halvane/Authentication/libHVAuthentication_qml_plugin.so");
}

} // namespace

class tst_QmlModule : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void embeddedQmldir();
    void fileSystemQmldirMatches();
    void importLoadsThePlugin();
    void oneSingletonType();
    void readOnlyProperties_data();
    void readOnlyProperties();
    void signalHandlerArguments();
    void bindingsFollowChanges();
    void tokenTypeNames_data();
    void tokenTypeNames();
    void tokenTypeNamesCompileToCpp_data();
    void tokenTypeNamesCompileToCpp();

private:
    std::unique_ptr<QObject> createObject(QQmlEngine *engine, const QByteArray &qml);

    Hv::Local::IdentityProvider m_service;
};

void tst_QmlModule::initTestCase()
{
    // Signing in from QML sends real requests: they go to the local service.
    QVERIFY(m_service.start());
    m_service.setResponse(Hv::Local::profilePath, Hv::Local::ScriptedResponse::json("{}"));
    m_service.setResponse(Hv::Local::analyticsPath, Hv::Local::ScriptedResponse::json("{}"));
    m_service.configureClient();
}

void tst_QmlModule::init()
{
    QTest::failOnWarning();
}

void tst_QmlModule::cleanup()
{
    QTRY_COMPARE(HvTest::unansweredRequests(), 0);
}

std::unique_ptr<QObject> tst_QmlModule::createObject(QQmlEngine *engine, const QByteArray &qml)
{
    engine->addImportPath(QStringLiteral(HV_QML_IMPORT_DIR));
    QQmlComponent component(engine);
    component.setData("import QtQml\nimport Halvane.Authentication 1.0\n" + qml,
                      QUrl(u"qrc:/test.qml"_s));
    std::unique_ptr<QObject> object(component.create());
    if (!object)
        qWarning().noquote() << component.errorString();
    return object;
}

void tst_QmlModule::embeddedQmldir()
{
    QFile qmldir(moduleResourceDir + "/qmldir"_L1);
    QVERIFY(qmldir.open(QIODevice::ReadOnly));
    QCOMPARE(qmldir.readAll(), expectedQmldir);

    const QResource resource(qmldir.fileName());
    QVERIFY(resource.isValid());
    QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
    QCOMPARE(QDir(moduleResourceDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System),
             QStringList{ u"qmldir"_s });
}

void tst_QmlModule::fileSystemQmldirMatches()
{
    QFile qmldir(QStringLiteral(HV_QML_IMPORT_DIR "/Halvane/Authentication/qmldir"));
    QVERIFY(qmldir.open(QIODevice::ReadOnly));
    QCOMPARE(qmldir.readAll(), expectedQmldir);
}

void tst_QmlModule::importLoadsThePlugin()
{
    QVERIFY(!pluginIsLoaded());
    QQmlEngine engine;
    const auto object
            = createObject(&engine, "QtObject { property QtObject state: AuthenticationState }");
    QVERIFY(object);
    QVERIFY(pluginIsLoaded());
    QCOMPARE(object->property("state").value<QObject *>(), AuthenticationState::get());
}

void tst_QmlModule::oneSingletonType()
{
    QQmlEngine engine;
    QVERIFY(createObject(&engine, "QtObject {}"));
    QVERIFY(qmlTypeId("Halvane.Authentication", 1, 0, "AuthenticationState") >= 0);
    QCOMPARE(qmlTypeId("Halvane.Authentication", 1, 0, "Authentication"), -1);
    QCOMPARE(qmlTypeId("Halvane.Authentication", 1, 0, "AccessTokenType"), -1);

    // The singleton cannot be instantiated as an element.
    engine.addImportPath(QStringLiteral(HV_QML_IMPORT_DIR));
    QQmlComponent component(&engine);
    component.setData("import Halvane.Authentication 1.0\nAuthenticationState {}", QUrl());
    QVERIFY(component.isError());
}

void tst_QmlModule::readOnlyProperties_data()
{
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("accessToken") << "accessToken"_ba << "\"forged\""_ba;
    QTest::newRow("accessTokenType") << "accessTokenType"_ba << "1"_ba;
    QTest::newRow("userId") << "userId"_ba << "\"forged\""_ba;
    QTest::newRow("emailVerified") << "emailVerified"_ba << "true"_ba;
    QTest::newRow("profileImages") << "profileImages"_ba << "({})"_ba;
    QTest::newRow("analyticsId") << "analyticsId"_ba << "\"forged\""_ba;
}

void tst_QmlModule::readOnlyProperties()
{
    QFETCH(QByteArray, property);
    QFETCH(QByteArray, value);

    QQmlEngine engine;
    const auto object = createObject(&engine,
                                     "QtObject {\n"
                                     "    property string error\n"
                                     "    Component.onCompleted: {\n"
                                     "        try { AuthenticationState."
                                             + property + " = " + value
                                             + " }\n"
                                               "        catch (e) { error = e.message }\n"
                                               "    }\n"
                                               "}");
    QVERIFY(object);
    QCOMPARE(object->property("error").toString(),
             "Cannot assign to read-only property \""_L1 + QLatin1StringView(property) + u'"');
    QCOMPARE(AuthenticationState::get()->accessToken(), QString());
}

void tst_QmlModule::signalHandlerArguments()
{
    // Handlers written as expressions see the signal's arguments by their
    // declared names. QML warns that this style is deprecated; it still is
    // how those names reach QML code.
    QTest::ignoreMessage(QtWarningMsg,
                         "qrc:/test.qml:7:39: QML Connections: Implicitly defined onFoo properties "
                         "in Connections are deprecated. Use this syntax instead: "
                         "function onFoo(<arguments>) { ... }");
    QTest::ignoreMessage(QtWarningMsg,
                         "qrc:/test.qml:9:9 Parameter \"token\" is not declared. Injection of "
                         "parameters into signal handlers is deprecated. Use JavaScript functions "
                         "with formal parameters instead.");
    QTest::ignoreMessage(QtWarningMsg,
                         "qrc:/test.qml:10:9 Parameter \"tokenType\" is not declared. Injection of "
                         "parameters into signal handlers is deprecated. Use JavaScript functions "
                         "with formal parameters instead.");
    QQmlEngine engine;
    const auto object
            = createObject(&engine,
                           "QtObject {\n"
                           "    id: root\n"
                           "    property string token: \"unset\"\n"
                           "    property int tokenType: -1\n"
                           "    property Connections connections: Connections {\n"
                           "        target: AuthenticationState\n"
                           "        onAccessTokenChanged: root.token = token\n"
                           "        onAccessTokenTypeChanged: root.tokenType = tokenType\n"
                           "    }\n"
                           "}");
    QVERIFY(object);

    AuthenticationState *state = AuthenticationState::get();
    state->setAccessTokenType(u"MAC"_s);
    state->parseAccessToken(QUrl(u"https://app.example/cb#access_token=t0k&token_type=Bearer"_s));
    QCOMPARE(object->property("tokenType").toInt(), 1);
    state->setAccessTokenType(QString());
    QCOMPARE(object->property("tokenType").toInt(), 0);
    state->setAccessToken(u"n3w"_s);
    QCOMPARE(object->property("token").toString(), u"n3w"_s);
    state->setAccessToken(QString());
}

void tst_QmlModule::bindingsFollowChanges()
{
    QQmlEngine engine;
    const auto object = createObject(
            &engine,
            "QtObject {\n"
            "    property string token: AuthenticationState.accessToken\n"
            "    property int tokenType: AuthenticationState.accessTokenType\n"
            "    property bool bearer: AuthenticationState.accessTokenType\n"
            "                          === 1\n"
            "    function signIn(url) { AuthenticationState.parseAccessToken(url) }\n"
            "}");
    QVERIFY(object);
    QCOMPARE(object->property("tokenType").toInt(), 0);

    AuthenticationState *state = AuthenticationState::get();
    state->setAccessTokenType(u"MAC"_s);
    QVERIFY(QMetaObject::invokeMethod(
            object.get(), "signIn", Q_ARG(QVariant, u"https://app.example/cb#access_token=t0k"_s)));
    QCOMPARE(object->property("token").toString(), u"t0k"_s);
    QCOMPARE(state->accessToken(), u"t0k"_s);
    state->setAccessToken(QString());
    QCOMPARE(object->property("token").toString(), QString());
}

void tst_QmlModule::tokenTypeNames_data()
{
    QTest::addColumn<bool>("compiled");

    QTest::newRow("compiled to C++") << true;
    QTest::newRow("interpreted") << false;
}

void tst_QmlModule::tokenTypeNames()
{
    QFETCH(bool, compiled);

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral(HV_QML_IMPORT_DIR));
    QQmlComponent component(&engine);
    if (compiled) {
        component.loadFromModule("HvTest.QmlModule", "TokenTypeNames");
    } else {
        // The same text under another URL, for which no compiled code exists.
        QFile source(tokenTypeNamesFile);
        QVERIFY(source.open(QIODevice::ReadOnly));
        component.setData(source.readAll(), QUrl(u"qrc:/interpreted/TokenTypeNames.qml"_s));
    }
    const std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));

    QCOMPARE(object->property("invalid").toInt(), InvalidTokenType);
    QCOMPARE(object->property("bearer").toInt(), BearerTokenType);
    QCOMPARE(object->property("signedIn").toBool(), false);

    AuthenticationState *state = AuthenticationState::get();
    state->setAccessTokenType(u"Bearer"_s);
    QCOMPARE(object->property("signedIn").toBool(), true);
    bool isBearer = false;
    QVERIFY(QMetaObject::invokeMethod(object.get(), "isBearer", qReturnArg(isBearer)));
    QVERIFY(isBearer);

    state->setAccessTokenType(QString());
    QCOMPARE(object->property("signedIn").toBool(), false);
    QVERIFY(QMetaObject::invokeMethod(object.get(), "isBearer", qReturnArg(isBearer)));
    QVERIFY(!isBearer);
}

void tst_QmlModule::tokenTypeNamesCompileToCpp_data()
{
    QTest::addColumn<QString>("function");

    QTest::newRow("InvalidTokenType in a binding") << u"invalid"_s;
    QTest::newRow("BearerTokenType in a binding") << u"bearer"_s;
    QTest::newRow("comparison in a binding") << u"signedIn"_s;
    QTest::newRow("comparison in a function") << u"isBearer"_s;
}

void tst_QmlModule::tokenTypeNamesCompileToCpp()
{
    QFETCH(QString, function);

    QFile report(QStringLiteral(HV_AOT_STATS_FILE));
    QVERIFY2(report.open(QIODevice::ReadOnly), qPrintable(report.fileName()));
    const QList<CompiledCode> compiled = compiledCode(report.readAll());
    const auto isNamed = [&](const CompiledCode &code) { return code.function == function; };
    QCOMPARE(std::count_if(compiled.cbegin(), compiled.cend(), isNamed), 1);
    const CompiledCode code = *std::find_if(compiled.cbegin(), compiled.cend(), isNamed);
    QVERIFY2(code.inCpp, qPrintable(code.message));
}

HV_TEST_GUILESS_MAIN(tst_QmlModule)

#include "tst_qmlmodule.moc"
