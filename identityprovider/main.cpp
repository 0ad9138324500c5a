// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// hv-identity-service: a local stand-in for the identity service, to try an
// application out without the real one. See --help.

#include "authorizationserver.h"
#include "identityprovider.h"
#include "userdirectory.h"

#include <QtCore/qcommandlineparser.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>

#include <cstdio>
#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using Hv::Local::analyticsPath;
using Hv::Local::AuthorizationServer;
using Hv::Local::IdentityProvider;
using Hv::Local::profilePath;
using Hv::Local::ScriptedResponse;
using Hv::Local::UserDirectory;

namespace {

[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "hv-identity-service: %s\n", qPrintable(message));
    std::exit(2);
}

// "PATH=VALUE" as given to --fail and --delay.
std::pair<QByteArray, QString> pathAssignment(const QString &option, const QString &text)
{
    const qsizetype equals = text.indexOf(u'=');
    if (equals <= 0 || !text.startsWith(u'/'))
        fail(u"--%1 takes PATH=VALUE, not \"%2\""_s.arg(option, text));
    return { text.left(equals).toUtf8(), text.mid(equals + 1) };
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"hv-identity-service"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(
            u"A local identity provider for developing and testing an application. It serves\n"
            "  GET /userprofile/v1/users/@me          (the profile)\n"
            "  GET /identity/v1/users/@me/analytics   (the analytics id)\n"
            "over HTTPS for the API host, with a certificate from a test CA that is made\n"
            "anew on every start. Clients reach it through its HTTP CONNECT proxy: set\n"
            "the proxy as the application proxy and trust the CA certificate it writes.\n"
            "With --users it also serves the OAuth 2.0 implicit grant's authorization\n"
            "endpoint (GET /authorize) with a sign-in page, over plain HTTP on the listen\n"
            "address, and the REST API answers for the tokens it issues.\n"
            "On start it prints the proxy address and the CA file (and the sign-in URL),\n"
            "then serves until stopped. Tokens and passwords are never printed."_s);
    parser.addHelpOption();
    const QCommandLineOption listenOption(u"listen"_s,
                                          u"Address the proxy listens on (default 127.0.0.1)."_s,
                                          u"address"_s, u"127.0.0.1"_s);
    const QCommandLineOption portOption(u"port"_s, u"Proxy port (default: a free port)."_s,
                                        u"port"_s, u"0"_s);
    const QCommandLineOption hostOption(
            u"host"_s, u"API host name served (default: the library's build setting)."_s, u"name"_s,
            QString::fromLatin1(IdentityProvider::apiHostName()));
    const QCommandLineOption profileOption(u"profile"_s, u"JSON file with the user's profile."_s,
                                           u"file"_s);
    const QCommandLineOption analyticsOption(u"analytics-id"_s, u"The user's analytics id."_s,
                                             u"id"_s, u"local-analytics-id"_s);
    const QCommandLineOption tokenOption(
            u"token"_s, u"The one bearer token accepted; others get 401 (default: any token)."_s,
            u"token"_s);
    const QCommandLineOption failOption(
            u"fail"_s,
            u"Answer PATH with an HTTP status, or \"close\" to drop the connection. Repeatable."_s,
            u"path=status"_s);
    const QCommandLineOption delayOption(
            u"delay"_s, u"Delay the answer on PATH by MS milliseconds. Repeatable."_s,
            u"path=ms"_s);
    const QCommandLineOption caOption(u"ca-certificate"_s,
                                      u"Where to write the test CA certificate (PEM)."_s, u"file"_s,
                                      QDir::temp().filePath(u"hv-identity-service-ca.pem"_s));
    const QCommandLineOption http2Option(
            u"http2"_s, u"Offer HTTP/2 over ALPN (no --delay, no \"close\" failures)."_s);
    const QCommandLineOption usersOption(
            u"users"_s,
            u"JSON file of the people who may sign in: {\"users\": [{\"userName\", \"password\", "
            "\"profile\": {...}, \"analyticsId\"}]}. Serves the sign-in page, and the REST API "
            "answers for the tokens it issues."_s,
            u"file"_s);
    const QCommandLineOption clientOption(
            u"client"_s,
            u"With --users: a client and its one redirect URI, matched exactly. Repeatable."_s,
            u"id=redirect_uri"_s);
    const QCommandLineOption signInPortOption(
            u"sign-in-port"_s,
            u"With --users: port of the sign-in page (default 8410; 0 picks a free port)."_s,
            u"port"_s, u"8410"_s);
    const QCommandLineOption expiresOption(
            u"expires-in"_s, u"With --users: seconds an issued token lasts (default 3600)."_s,
            u"seconds"_s, u"3600"_s);
    parser.addOptions({ listenOption, portOption, hostOption, profileOption, analyticsOption,
                        tokenOption, failOption, delayOption, caOption, http2Option, usersOption,
                        clientOption, signInPortOption, expiresOption });
    parser.process(app);

    QByteArray profile = R"({"userId":"local-user","userName":"local","firstName":"Local",)"
                         R"("lastName":"User","emailId":"local.user@example.org",)"
                         R"("emailVerified":true,"countryCode":"GB","language":"en-GB"})";
    if (parser.isSet(profileOption)) {
        QFile file(parser.value(profileOption));
        if (!file.open(QIODevice::ReadOnly))
            fail(u"cannot read %1: %2"_s.arg(file.fileName(), file.errorString()));
        profile = file.readAll();
        if (!QJsonDocument::fromJson(profile).isObject())
            fail(u"%1 holds no JSON object"_s.arg(file.fileName()));
    }

    QHash<QByteArray, ScriptedResponse> responses = {
        { profilePath, ScriptedResponse::json(profile) },
        { analyticsPath,
          ScriptedResponse::json(
                  QJsonDocument(QJsonObject{ { u"analyticsId"_s, parser.value(analyticsOption) } })
                          .toJson(QJsonDocument::Compact)) },
    };
    const bool http2 = parser.isSet(http2Option);
    for (const QString &text : parser.values(failOption)) {
        const auto [path, value] = pathAssignment(u"fail"_s, text);
        ScriptedResponse response = ScriptedResponse::json(R"({"error":"scripted failure"})");
        bool isStatus = false;
        response.status = value.toInt(&isStatus);
        if (value == "close"_L1 && !http2)
            response.fault = ScriptedResponse::Fault::CloseBeforeHeaders;
        else if (!isStatus || response.status < 100 || response.status > 599)
            fail(u"--fail %1: not an HTTP status"_s.arg(text));
        responses.insert(path, response);
    }
    QHash<QByteArray, int> delays;
    for (const QString &text : parser.values(delayOption)) {
        const auto [path, value] = pathAssignment(u"delay"_s, text);
        bool isNumber = false;
        const int delay = value.toInt(&isNumber);
        if (!isNumber || delay < 0 || http2)
            fail(u"--delay %1: needs milliseconds, and HTTP/1.1"_s.arg(text));
        delays.insert(path, delay);
    }

    // Signing in for real: users, registered clients, the authorization endpoint.
    std::unique_ptr<AuthorizationServer> authorization;
    if (parser.isSet(usersOption)) {
        if (parser.isSet(tokenOption) || parser.isSet(profileOption))
            fail(u"--users issues its own tokens and profiles: leave out --token and --profile"_s);
        QString error;
        std::optional<UserDirectory> users = UserDirectory::load(parser.value(usersOption), &error);
        if (!users)
            fail(error);
        authorization = std::make_unique<AuthorizationServer>(std::move(*users));
        for (const QString &text : parser.values(clientOption)) {
            const qsizetype equals = text.indexOf(u'=');
            const QUrl redirectUri(text.mid(equals + 1), QUrl::StrictMode);
            if (equals <= 0 || !redirectUri.isValid() || redirectUri.isRelative()
                || redirectUri.hasFragment()) {
                fail(u"--client takes ID=REDIRECT_URI with an absolute URI and no fragment, "
                     "not \"%1\""_s.arg(text));
            }
            authorization->registerClient(text.left(equals), text.mid(equals + 1));
        }
        if (!parser.isSet(clientOption))
            fail(u"--users needs at least one --client ID=REDIRECT_URI"_s);
        bool isNumber = false;
        const int lifetime = parser.value(expiresOption).toInt(&isNumber);
        if (!isNumber || lifetime < 0)
            fail(u"--expires-in %1: needs seconds"_s.arg(parser.value(expiresOption)));
        authorization->setTokenLifetime(lifetime);
        responses.remove(profilePath);
        responses.remove(analyticsPath);
        QObject::connect(authorization.get(), &AuthorizationServer::event, &app,
                         [](const QString &description) {
                             std::printf("hv-identity-service: %s\n", qPrintable(description));
                             std::fflush(stdout);
                         });
    } else if (parser.isSet(clientOption)) {
        fail(u"--client goes with --users"_s);
    }

    const QHostAddress address(parser.value(listenOption));
    if (address.isNull())
        fail(u"--listen %1: not an IP address"_s.arg(parser.value(listenOption)));
    bool isPort = false;
    const uint port = parser.value(portOption).toUInt(&isPort);
    if (!isPort || port > 65535)
        fail(u"--port %1: not a port"_s.arg(parser.value(portOption)));

    IdentityProvider service;
    for (auto it = responses.cbegin(); it != responses.cend(); ++it)
        service.setResponse(it.key(), it.value());
    for (auto it = delays.cbegin(); it != delays.cend(); ++it)
        service.setDelay(it.key(), it.value());
    bool isSignInPort = false;
    const uint signInPort = parser.value(signInPortOption).toUInt(&isSignInPort);
    if (!isSignInPort || signInPort > 65535)
        fail(u"--sign-in-port %1: not a port"_s.arg(parser.value(signInPortOption)));
    if (authorization) {
        if (!authorization->listen(address, quint16(signInPort)))
            fail(u"cannot listen on %1:%2"_s.arg(address.toString()).arg(signInPort));
        service.setAuthorizationServer(authorization.get());
    }
    service.setAcceptedToken(parser.value(tokenOption).toUtf8());
    if (!service.start(IdentityProvider::Certificate::Valid, parser.value(hostOption).toUtf8(),
                       http2 ? IdentityProvider::Protocol::Http2
                             : IdentityProvider::Protocol::Http1,
                       address, quint16(port))) {
        fail(u"cannot listen on %1:%2"_s.arg(address.toString()).arg(port));
    }
    const QString caFile = QFileInfo(parser.value(caOption)).absoluteFilePath();
    if (!IdentityProvider::writeTestCa(caFile))
        fail(u"cannot write the CA certificate to %1"_s.arg(caFile));

    QObject::connect(&service, &IdentityProvider::requestReceived, &app,
                     [](const Hv::Local::RecordedRequest &request) {
                         std::printf("hv-identity-service: %s %s\n", request.method.constData(),
                                     request.path.constData());
                         std::fflush(stdout);
                     });
    std::printf("hv-identity-service: proxy %s:%u, CA certificate %s\n",
                qPrintable(address.toString()), service.proxyPort(), qPrintable(caFile));
    if (authorization) {
        std::printf("hv-identity-service: sign-in at %s\n",
                    qPrintable(authorization->authorizationUrl().toString()));
    }
    std::fflush(stdout);
    return app.exec();
}
