// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// hv-identity-service: a local stand-in for the identity service, to try an
// application out without the real one. See --help.

#include "authorizationserver.h"
#include "identityprovider.h"
#include "savedstate.h"
#include "userdirectory.h"

#include <QtCore/qcommandlineparser.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qtimer.h>
#include <QtNetwork/qsslconfiguration.h>
#include <QtNetwork/qsslkey.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <variant>

using namespace Qt::StringLiterals;
using Hv::Local::analyticsPath;
using Hv::Local::AuthorizationServer;
using Hv::Local::IdentityProvider;
using Hv::Local::profilePath;
using Hv::Local::ScriptedResponse;
using Hv::Local::StateDirectory;
using Hv::Local::UserDirectory;

namespace {

// What the command line asks for.
struct Settings
{
    // The handlers in options() fill these fields in table order, and main reads them after the
    // cross-checks in parseCommandLine have passed. The initial values count only where a handler
    // leaves its field alone, since most options bring their own default.
    QHostAddress address;
    // 0 asks for a free port. main puts the port kept in the state directory here if there is one,
    // so the port really in use is the one that proxyPort() gives after the start.
    quint16 port = 0;
    QByteArray host;
    QString caFile;
    bool http2 = false;
    QByteArray acceptedToken;
    // The one profile and analytics id served without --users.
    QByteArray profile = R"({"userId":"local-user","userName":"local","firstName":"Local",)"
                         R"("lastName":"User","emailId":"local.user@example.org",)"
                         R"("emailVerified":true,"countryCode":"GB","language":"en-GB"})";
    QString analyticsId;
    // What --fail and --delay script, in front of every other answer.
    QHash<QByteArray, ScriptedResponse> responses;
    // In milliseconds, by path.
    QHash<QByteArray, int> delays;
    // Signing in for real: the people, the registered clients, the tokens.
    std::optional<UserDirectory> users;
    // Client id and redirect URI as typed. These are registered in addition to the clients that
    // the users file lists.
    QList<std::pair<QString, QString>> clients;
    int tokenLifetime = 3600;
    // 2,592,000 seconds, the same number as the default text of --refresh-expires-in; change both
    // together.
    int refreshTokenLifetime = 30 * 24 * 3600;
    // Seconds between rotations of the ID tokens' signing key; 0 for none.
    int rotateSigningKeyEvery = 0;
    quint16 signInPort = 8410;
    // Tells a typed 8410 from the default 8410: only the default gives way to the port kept in the
    // state directory.
    bool signInPortGiven = false;
    // Where the CA, the ports and the issued tokens outlast a run.
    QString stateDirectory;
    // Another HTTPS server for the API host, behind the proxy.
    quint16 upstreamPort = 0;
    // Empty where no certificate is to be written.
    QString serverCertificateDir;
    // A host name under which the sign-in's endpoints are served over HTTPS
    // too, behind the proxy.
    QByteArray signInHost;
    // Whether the issuer is named by the sign-in host's HTTPS address.
    bool issuerOnSignInHost = false;
    // The switch --claims-in-userinfo-only sets this to its opposite.
    bool claimsInIdToken = true;
};

// "PATH=VALUE" as given to --fail and --delay.
std::optional<std::pair<QByteArray, QString>> pathAssignment(const QString &text)
{
    // Splits at the first "=", so a value may hold more of them: "/a=b=c" gives "/a" and "b=c". A
    // missing "=" gives -1 and is refused together with one at the start. The value may be empty;
    // the callers check it.
    const qsizetype equals = text.indexOf(u'=');
    if (equals <= 0 || !text.startsWith(u'/'))
        return std::nullopt;
    return std::pair{ text.left(equals).toUtf8(), text.mid(equals + 1) };
}

// toUInt refuses a sign of minus and anything that is not wholly a number, and the range check
// keeps the cast from wrapping: 65536 would otherwise become 0. 0 itself passes, as "pick a free
// port"; a caller for which 0 makes no sense has to refuse it.
std::optional<quint16> portNumber(const QString &text)
{
    bool isNumber = false;
    const uint port = text.toUInt(&isNumber);
    if (!isNumber || port > 65535)
        return std::nullopt;
    return quint16(port);
}

// 0 is allowed. A number beyond the range of int, 2147483647, makes toInt fail and is refused like
// any other bad text.
std::optional<int> seconds(const QString &text)
{
    bool isNumber = false;
    const int value = text.toInt(&isNumber);
    if (!isNumber || value < 0)
        return std::nullopt;
    return value;
}

// What an option's values do to the settings: nothing, or what is wrong
// with them. Called in the table's order, set or not (an unset option
// brings its default), after the options above it.
// The sample users file, beside the service as the build and the
// installation lay it out (HV_SAMPLE_USERS_FROM_BIN: relative to the
// directory of the executable).
QString sampleUsersFile()
{
    // applicationDirPath needs the application object, so this may run only after main has made
    // it; the option table, which calls it, is first built in parseCommandLine. cleanPath folds
    // the dots: a directory of /opt/hv/bin and a relative path of ../share/users.json would give
    // /opt/hv/share/users.json.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/'
                           + QLatin1StringView(HV_SAMPLE_USERS_FROM_BIN));
}

using Apply = QString (*)(const QStringList &values, bool isSet, Settings &settings);

// One command-line option: what --help says of it, and what it sets.
struct Option
{
    QStringList names;
    QString description;
    QString valueName; // empty: a switch
    // An unset option hands this to its handler as its one value. Where it is empty the handler
    // gets an empty list, so it must look at isSet or use value(0) before it touches the first
    // value.
    QString defaultValue;
    // A plain function pointer, so the lambdas in the table can capture nothing: what one option
    // needs to know of another it reads from the settings.
    Apply apply;
};

// The order of the table is part of its meaning, because a handler sees only the settings of the
// options above it: --http2 has to stay above --fail and --delay, --users above the options that
// go with it, and --sign-in-host above --issuer-on-sign-in-host. The table is built once, on the
// first call.
const QList<Option> &options()
{
    static const QList<Option> table = {
        { { u"listen"_s },
          u"Address the proxy listens on (default 127.0.0.1)."_s,
          u"address"_s,
          u"127.0.0.1"_s,
          [](const QStringList &values, bool, Settings &settings) {
              // QHostAddress parses addresses and looks up no names, so a host name leaves it null
              // and is refused.
              settings.address = QHostAddress(values.constFirst());
              return settings.address.isNull()
                      ? u"--listen %1: not an IP address"_s.arg(values.constFirst())
                      : QString();
          } },
        { { u"port"_s },
          u"Proxy port (default: a free port, or the one kept in --state-dir)."_s,
          u"port"_s,
          u"0"_s,
          [](const QStringList &values, bool, Settings &settings) {
              const std::optional<quint16> port = portNumber(values.constFirst());
              // The 0 for a bad port is never used: the error returned next ends the parsing.
              settings.port = port.value_or(0);
              return port ? QString() : u"--port %1: not a port"_s.arg(values.constFirst());
          } },
        { { u"host"_s },
          u"API host name served (default: the library's build setting)."_s,
          u"name"_s,
          QString::fromLatin1(IdentityProvider::apiHostName()),
          [](const QStringList &values, bool, Settings &settings) {
              settings.host = values.constFirst().toUtf8();
              return QString();
          } },
        { { u"profile"_s },
          u"JSON file with the user's profile."_s,
          u"file"_s,
          {},
          [](const QStringList &values, bool isSet, Settings &settings) {
              // Unset, the option has no value to read, and the built-in profile stays.
              if (!isSet)
                  return QString();
              QFile file(values.constFirst());
              if (!file.open(QIODevice::ReadOnly))
                  return u"cannot read %1: %2"_s.arg(file.fileName(), file.errorString());
              settings.profile = file.readAll();
              // Parsed only to check it; the bytes of the file are what is served, with their own
              // layout and order of keys.
              if (!QJsonDocument::fromJson(settings.profile).isObject())
                  return u"%1 holds no JSON object"_s.arg(file.fileName());
              return QString();
          } },
        { { u"analytics-id"_s },
          u"The user's analytics id."_s,
          u"id"_s,
          u"local-analytics-id"_s,
          [](const QStringList &values, bool, Settings &settings) {
              settings.analyticsId = values.constFirst();
              return QString();
          } },
        { { u"token"_s },
          u"The one bearer token accepted; others get 401 (default: any token)."_s,
          u"token"_s,
          {},
          [](const QStringList &values, bool, Settings &settings) {
              // value(0) gives a null string for the empty list of an unset option, where
              // constFirst must not be called.
              settings.acceptedToken = values.value(0).toUtf8();
              return QString();
          } },
        { { u"http2"_s },
          u"Offer HTTP/2 over ALPN (no --delay, no \"close\" failures)."_s,
          {},
          {},
          [](const QStringList &, bool isSet, Settings &settings) {
              settings.http2 = isSet;
              return QString();
          } },
        { { u"fail"_s },
          u"Answer PATH with an HTTP status, or \"close\" to drop the connection. Repeatable."_s,
          u"path=status"_s,
          {},
          [](const QStringList &values, bool, Settings &settings) {
              for (const QString &text : values) {
                  const auto assignment = pathAssignment(text);
                  if (!assignment)
                      return u"--fail takes PATH=VALUE, not \"%1\""_s.arg(text);
                  const auto &[path, value] = *assignment;
                  ScriptedResponse response
                          = ScriptedResponse::json(R"({"error":"scripted failure"})");
                  // "close" is no number, so toInt leaves isStatus false; the branch for it comes
                  // first and skips the range check. With --http2 that branch is closed, and
                  // "close" falls through to the refusal. So "/a=503" sets a status, "/a=close" a
                  // fault, and "/a=99" is an error.
                  bool isStatus = false;
                  response.status = value.toInt(&isStatus);
                  if (value == "close"_L1 && !settings.http2)
                      response.fault = ScriptedResponse::Fault::CloseBeforeHeaders;
                  else if (!isStatus || response.status < 100 || response.status > 599)
                      return u"--fail %1: not an HTTP status"_s.arg(text);
                  // A path given twice keeps its last answer: "/a=500" and then "/a=404" leaves
                  // 404.
                  settings.responses.insert(path, response);
              }
              return QString();
          } },
        { { u"delay"_s },
          u"Delay the answer on PATH by MS milliseconds. Repeatable."_s,
          u"path=ms"_s,
          {},
          [](const QStringList &values, bool, Settings &settings) {
              for (const QString &text : values) {
                  const auto assignment = pathAssignment(text);
                  if (!assignment)
                      return u"--delay takes PATH=VALUE, not \"%1\""_s.arg(text);
                  bool isNumber = false;
                  const int delay = assignment->second.toInt(&isNumber);
                  // Http2Server answers without delays, so a delay together with --http2 is
                  // refused here instead of being ignored later.
                  if (!isNumber || delay < 0 || settings.http2)
                      return u"--delay %1: needs milliseconds, and HTTP/1.1"_s.arg(text);
                  settings.delays.insert(assignment->first, delay);
              }
              return QString();
          } },
        { { u"ca-certificate"_s },
          u"Where to write the test CA certificate (PEM)."_s,
          u"file"_s,
          QDir::temp().filePath(u"hv-identity-service-ca.pem"_s),
          [](const QStringList &values, bool, Settings &settings) {
              // Made absolute against the current directory, so the path printed at the start can
              // be used from any other one.
              settings.caFile = QFileInfo(values.constFirst()).absoluteFilePath();
              return QString();
          } },
        { { u"users"_s },
          u"JSON file of the people who may sign in: {\"users\": [{\"userName\", \"password\", "
          "\"profile\": {...}, \"analyticsId\"}]}. Serves the sign-in page, and the REST API "
          "answers for the tokens it issues. The sample users (ada and grace) come with the "
          "service: %1."_s.arg(sampleUsersFile()),
          u"file"_s,
          {},
          [](const QStringList &values, bool isSet, Settings &settings) {
              if (!isSet)
                  return QString();
              // The text that load leaves in error is the handler's own result: empty lets the
              // parsing go on, anything else ends it.
              QString error;
              settings.users = UserDirectory::load(values.constFirst(), &error);
              return error;
          } },
        { { u"client"_s },
          u"With --users: a client and its one redirect URI, matched exactly; a loopback one "
          "without a port (http://127.0.0.1/PATH, http://[::1]/PATH) on any port, one "
          "with a port on that port only. Repeatable."_s,
          u"id=redirect_uri"_s,
          {},
          [](const QStringList &values, bool isSet, Settings &settings) {
              if (isSet && !settings.users)
                  return u"--client goes with --users"_s;
              for (const QString &text : values) {
                  const qsizetype equals = text.indexOf(u'=');
                  const QUrl redirectUri(text.mid(equals + 1), QUrl::StrictMode);
                  if (equals <= 0 || !redirectUri.isValid() || redirectUri.isRelative()
                      || redirectUri.hasFragment()) {
                      return u"--client takes ID=REDIRECT_URI with an absolute URI and no "
                             "fragment, not \"%1\""_s.arg(text);
                  }
                  // The text as typed is kept, not what QUrl makes of it, since redirect URIs are
                  // matched exactly.
                  settings.clients.append({ text.left(equals), text.mid(equals + 1) });
              }
              return QString();
          } },
        { { u"sign-in-port"_s },
          u"With --users: port of the sign-in page (default 8410, or the one kept in "
          "--state-dir; 0 picks a free port)."_s,
          u"port"_s,
          u"8410"_s,
          [](const QStringList &values, bool isSet, Settings &settings) {
              const std::optional<quint16> port = portNumber(values.constFirst());
              settings.signInPort = port.value_or(0);
              settings.signInPortGiven = isSet;
              return port ? QString() : u"--sign-in-port %1: not a port"_s.arg(values.constFirst());
          } },
        { { u"expires-in"_s },
          u"With --users: seconds an issued token lasts (default 3600)."_s,
          u"seconds"_s,
          u"3600"_s,
          [](const QStringList &values, bool, Settings &settings) {
              if (!settings.users)
                  return QString();
              const std::optional<int> lifetime = seconds(values.constFirst());
              settings.tokenLifetime = lifetime.value_or(0);
              return lifetime ? QString()
                              : u"--expires-in %1: needs seconds"_s.arg(values.constFirst());
          } },
        { { u"refresh-expires-in"_s },
          u"With --users: seconds a refresh token lasts (default 2592000, 30 days)."_s,
          u"seconds"_s,
          u"2592000"_s,
          [](const QStringList &values, bool isSet, Settings &settings) {
              // The default value arrives here even when nobody typed the option, so only isSet
              // can tell a misplaced option from an absent one.
              if (!settings.users)
                  return isSet ? u"--refresh-expires-in goes with --users"_s : QString();
              const std::optional<int> lifetime = seconds(values.constFirst());
              settings.refreshTokenLifetime = lifetime.value_or(0);
              return lifetime
                      ? QString()
                      : u"--refresh-expires-in %1: needs seconds"_s.arg(values.constFirst());
          } },
        { { u"rotate-signing-key"_s },
          u"With --users: make a new key to sign ID tokens every this many seconds; the "
          "replaced key stays in the key set for one rotation more (default 0, never)."_s,
          u"seconds"_s,
          u"0"_s,
          [](const QStringList &values, bool isSet, Settings &settings) {
              if (!settings.users)
                  return isSet ? u"--rotate-signing-key goes with --users"_s : QString();
              const std::optional<int> every = seconds(values.constFirst());
              settings.rotateSigningKeyEvery = every.value_or(0);
              return every ? QString()
                           : u"--rotate-signing-key %1: needs seconds"_s.arg(values.constFirst());
          } },
        { { u"sign-in-host"_s },
          u"With --users: serve the sign-in's endpoints over HTTPS as well, for this host "
          "name, behind the proxy, with a certificate from the test CA."_s,
          u"name"_s,
          {},
          [](const QStringList &values, bool isSet, Settings &settings) {
              if (isSet && !settings.users)
                  return u"--sign-in-host goes with --users"_s;
              settings.signInHost = values.value(0).toUtf8();
              return QString();
          } },
        { { u"issuer-on-sign-in-host"_s },
          u"With --sign-in-host: name the issuer, and every endpoint in the metadata, by "
          "https://NAME, for a client that discovers them there."_s,
          {},
          {},
          [](const QStringList &, bool isSet, Settings &settings) {
              // signInHost is already set here, and it can be set only with --users, so this one
              // test covers both conditions.
              if (isSet && settings.signInHost.isEmpty())
                  return u"--issuer-on-sign-in-host goes with --sign-in-host"_s;
              settings.issuerOnSignInHost = isSet;
              return QString();
          } },
        { { u"claims-in-userinfo-only"_s },
          u"With --users: ID tokens say who signed in (sub) but not their name, e-mail or "
          "picture, which UserInfo alone gives."_s,
          {},
          {},
          [](const QStringList &, bool isSet, Settings &settings) {
              if (isSet && !settings.users)
                  return u"--claims-in-userinfo-only goes with --users"_s;
              settings.claimsInIdToken = !isSet;
              return QString();
          } },
        { { u"upstream"_s },
          u"Send the proxy's tunnels for the API host to this port on 127.0.0.1, another "
          "HTTPS server for it (nginx, say), instead of the built-in one."_s,
          u"port"_s,
          {},
          [](const QStringList &values, bool isSet, Settings &settings) {
              if (!isSet)
                  return QString();
              // portNumber lets 0 through, but in upstreamPort 0 stands for no upstream at all.
              // Testing the stored number refuses a typed 0 and a bad text alike.
              const std::optional<quint16> port = portNumber(values.constFirst());
              settings.upstreamPort = port.value_or(0);
              return settings.upstreamPort != 0
                      ? QString()
                      : u"--upstream %1: not a port"_s.arg(values.constFirst());
          } },
        { { u"server-certificate"_s },
          u"Write a certificate for the API host from the test CA, and its key, to "
          "DIR/server.pem and DIR/server.key, for the --upstream server."_s,
          u"dir"_s,
          {},
          [](const QStringList &values, bool, Settings &settings) {
              settings.serverCertificateDir = values.value(0);
              return QString();
          } },
        { { u"state-dir"_s },
          u"Keep the test CA, the ports and the issued tokens in DIR (made where it is not "
          "there), so that a restart with the same DIR leaves running applications signed in. "
          "It holds the CA's key, readable by this user alone, and the tokens' digests, never "
          "the tokens. One service at a time uses it; one that others can write to, a key that "
          "others can read, or a link in it stops the start."_s,
          u"dir"_s,
          {},
          [](const QStringList &values, bool, Settings &settings) {
              settings.stateDirectory = values.value(0);
              return QString();
          } },
    };
    return table;
}

// Parses the command line into settings, or says what is wrong with it.
// --help and unknown options end the program, as QCommandLineParser does.
std::variant<Settings, QString> parseCommandLine(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
            u"A local identity provider for developing and testing an application. It serves\n"
            "  GET /userprofile/v1/users/@me          (the profile)\n"
            "  GET /identity/v1/users/@me/analytics   (the analytics id)\n"
            "over HTTPS for the API host, with a certificate from a test CA that is made\n"
            "anew on every start, or kept in --state-dir. Clients reach it through its\n"
            "HTTP CONNECT proxy: set the proxy as the application proxy and trust the CA\n"
            "certificate it writes.\n"
            "With --users it also serves OAuth 2.0 over plain HTTP on the listen address:\n"
            "the authorization endpoint (GET /authorize) with a sign-in page, for the\n"
            "authorization code grant with PKCE (S256) and for the implicit grant, and\n"
            "the token endpoint (POST /token), with refresh tokens for the scope\n"
            "offline_access, rotated on every use, the revocation endpoint (POST /revoke),\n"
            "the device authorization grant (POST /device_authorization, and the page\n"
            "GET /device where the person enters the device's code) and the metadata\n"
            "(GET /.well-known/oauth-authorization-server). The REST API\n"
            "answers for the tokens it issues, and serves the sample users' pictures.\n"
            "On start it prints the proxy address and the CA file (and the sign-in,\n"
            "token, revocation, device and metadata URLs), then serves until stopped.\n"
            "Tokens, codes and passwords are never printed."_s);
    parser.addHelpOption();
    // Kept in the order of options(): the loop below pairs the two lists by index.
    QList<QCommandLineOption> commandLineOptions;
    for (const Option &option : options()) {
        commandLineOptions.append(QCommandLineOption(option.names, option.description,
                                                     option.valueName, option.defaultValue));
    }
    parser.addOptions(commandLineOptions);
    parser.process(app);

    Settings settings;
    for (qsizetype i = 0; i < options().size(); ++i) {
        const QCommandLineOption &option = commandLineOptions.at(i);
        // An option without a value name is a switch: its handler gets an empty list and goes by
        // isSet alone.
        const QStringList values
                = option.valueName().isEmpty() ? QStringList() : parser.values(option);
        // Every handler runs, for unset options too, up to the first one that reports an error;
        // the settings filled so far are then thrown away.
        const QString error = options().at(i).apply(values, parser.isSet(option), settings);
        if (!error.isEmpty())
            return error;
    }
    // Checked after the loop because --token and --profile stand above --users in the table, so
    // their handlers cannot know yet whether it is given.
    if (settings.users) {
        if (parser.isSet(u"token"_s) || parser.isSet(u"profile"_s))
            return u"--users issues its own tokens and profiles: leave out --token and --profile"_s;
        // Clients from either place will do: the command line or the users file.
        if (settings.clients.isEmpty() && settings.users->clients().isEmpty())
            return u"--users needs at least one --client ID=REDIRECT_URI"_s;
    }
    return settings;
}

// A certificate for host from the test CA and its key, readable by this
// user alone: the key is a secret.
bool writeServerCertificate(const QString &directory, const QByteArray &host)
{
    // One call gives both the certificate and its key, so the two files belong together.
    const Hv::Local::IssuedCertificate issued = IdentityProvider::issueTestCertificate(host);
    const std::pair<QString, QByteArray> files[] = {
        { u"server.pem"_s, issued.certificate.toPem() },
        { u"server.key"_s, issued.privateKey.toPem() },
    };
    for (const auto &[name, content] : files) {
        // QFile makes no directories: one that does not exist makes open fail, and main then ends
        // the start.
        QFile file(QDir(directory).filePath(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            || file.write(content) != content.size()) {
            return false;
        }
    }
    return true;
}

// For trouble while serving, after which the service goes on; fail is for the start.
void warn(const QString &message)
{
    std::fprintf(stderr, "hv-identity-service: %s\n", qPrintable(message));
}

// Ends the process with status 2. Callers rely on its not returning: after "if (!state)
// fail(error)", state is used without another test. std::exit does not destroy main's local
// objects.
[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "hv-identity-service: %s\n", qPrintable(message));
    std::exit(2);
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to come first: the parser, the path of the sample users file and the timers all use the
    // application object.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"hv-identity-service"_s);
    auto parsed = parseCommandLine(app);
    if (const QString *error = std::get_if<QString>(&parsed))
        fail(*error);
    // A reference into parsed, not a copy. The lambdas below hold it by reference in turn, which
    // works because parsed lives until app.exec() has returned.
    Settings &settings = std::get<Settings>(parsed);

    // Before anything issues a certificate: the kept CA replaces this run's.
    std::optional<StateDirectory> state;
    if (!settings.stateDirectory.isEmpty()) {
        QString error;
        state = StateDirectory::open(settings.stateDirectory, &error);
        if (!state)
            fail(error);
        // A --port other than 0 wins over the kept one. An explicit --port 0 is the same as none
        // and takes the kept port too.
        if (settings.port == 0)
            settings.port = state->port(u"proxy"_s);
        // With 8500 kept, no option and --sign-in-port 0 both give 8500, while --sign-in-port 8410
        // gives 8410. With nothing kept, port() gives 0 and the setting stays as it was.
        if (const quint16 kept = state->port(u"signIn"_s);
            kept != 0 && (!settings.signInPortGiven || settings.signInPort == 0)) {
            settings.signInPort = kept;
        }
    }

    // The order of declaration matters for the end of the run: service goes first, then this, then
    // state. service holds a plain pointer to this object, and its token store refers to state.
    std::unique_ptr<AuthorizationServer> authorization;
    if (settings.users) {
        // Copied out before the next line moves the directory away.
        const QList<Hv::Local::ClientEntry> fileClients = settings.users->clients();
        // Moves the directory out of the optional but leaves the optional engaged, so the later
        // test of settings.users still says whether --users was given.
        authorization = std::make_unique<AuthorizationServer>(std::move(*settings.users));
        for (const Hv::Local::ClientEntry &client : fileClients)
            authorization->registerClient(client.clientId, client.redirectUri,
                                          client.offlineAccess);
        for (const auto &[clientId, redirectUri] : std::as_const(settings.clients))
            authorization->registerClient(clientId, redirectUri);
        authorization->setTokenLifetime(settings.tokenLifetime);
        authorization->setRefreshTokenLifetime(std::chrono::seconds(settings.refreshTokenLifetime));
        authorization->setClaimsInIdToken(settings.claimsInIdToken);
        // The keys that sign ID tokens: kept in the state directory, so
        // that tokens signed before a restart still verify.
        if (state && !authorization->signingKeys().restore(state->signingKeys())
            && !state->setSigningKeys(authorization->signingKeys().save())) {
            // Reached only with a state directory from which no keys were restored and which did
            // not take this run's keys either. Going on would issue ID tokens that the next run
            // could not verify.
            fail(u"cannot save the signing keys to %1"_s.arg(settings.stateDirectory));
        }
        if (settings.rotateSigningKeyEvery > 0) {
            auto *rotation = new QTimer(&app);
            QObject::connect(rotation, &QTimer::timeout, &app, [&authorization, &state, &settings] {
                // Signing with a key that a restart would lose would leave
                // its tokens unverifiable: rotated only once it is saved.
                Hv::Local::SigningKeys rotated = authorization->signingKeys();
                // Works on a copy: the server signs with the old keys until the assignment below
                // replaces them.
                rotated.rotate();
                if (state && !state->setSigningKeys(rotated.save())) {
                    warn(u"cannot save the signing keys to %1: the key is not rotated"_s.arg(
                            settings.stateDirectory));
                    // The rotated copy is dropped here and the old key goes on signing. The timer
                    // keeps running, so the next timeout tries again with another new key.
                    return;
                }
                authorization->signingKeys() = std::move(rotated);
                std::printf("hv-identity-service: signing key rotated\n");
                std::fflush(stdout);
            });
            rotation->start(std::chrono::seconds(settings.rotateSigningKeyEvery));
        }
        // The kept tokens are taken over before the store is set and before the server listens
        // below, so the first request already meets them.
        if (state) {
            authorization->restoreTokens(state->tokens());
            // Saved before the answer goes out: a token a client holds is
            // one the next run knows.
            authorization->setTokenStore([&state, &settings](const QJsonObject &tokens) {
                // The result goes back to the authorization server, which learns from false that
                // the tokens were not saved.
                if (state->setTokens(tokens))
                    return true;
                warn(u"cannot save the tokens to %1"_s.arg(settings.stateDirectory));
                return false;
            });
        }
        QObject::connect(authorization.get(), &AuthorizationServer::event, &app,
                         [](const QString &description) {
                             std::printf("hv-identity-service: %s\n", qPrintable(description));
                             std::fflush(stdout);
                         });
    }

    // Declared last of the three, so it is destroyed first, while the authorization server it
    // points to still exists.
    IdentityProvider service;
    // With --users, the people's own profiles answer; --fail and --delay
    // still come first.
    if (!settings.users) {
        service.setResponse(profilePath, ScriptedResponse::json(settings.profile));
        service.setResponse(
                analyticsPath,
                ScriptedResponse::json(
                        QJsonDocument(QJsonObject{ { u"analyticsId"_s, settings.analyticsId } })
                                .toJson(QJsonDocument::Compact)));
    }
    // Set after the profile and analytics answers, so a --fail for one of those two paths is the
    // later call for it.
    for (auto it = settings.responses.cbegin(); it != settings.responses.cend(); ++it)
        service.setResponse(it.key(), it.value());
    for (auto it = settings.delays.cbegin(); it != settings.delays.cend(); ++it)
        service.setDelay(it.key(), it.value());
    if (authorization) {
        // The sign-in server has to listen before the service is given it and started; a port in
        // use ends the program here, before the proxy opens.
        if (!authorization->listen(settings.address, settings.signInPort))
            fail(u"cannot listen on %1:%2"_s.arg(settings.address.toString())
                         .arg(settings.signInPort));
        service.setAuthorizationServer(authorization.get());
    }
    service.setAcceptedToken(settings.acceptedToken);
    if (!service.start(IdentityProvider::Certificate::Valid, settings.host,
                       settings.http2 ? IdentityProvider::Protocol::Http2
                                      : IdentityProvider::Protocol::Http1,
                       settings.address, settings.port)) {
        fail(u"cannot listen on %1:%2"_s.arg(settings.address.toString()).arg(settings.port));
    }
    // Written only once the servers listen: a start that fails on a port in use ends before it
    // touches the file that an earlier run left.
    if (!IdentityProvider::writeTestCa(settings.caFile))
        fail(u"cannot write the CA certificate to %1"_s.arg(settings.caFile));
    if (!settings.serverCertificateDir.isEmpty()
        && !writeServerCertificate(settings.serverCertificateDir, settings.host)) {
        fail(u"cannot write a server certificate to %1"_s.arg(settings.serverCertificateDir));
    }
    // Saves the ports really in use, not the settings, which may still say 0. Without a sign-in
    // server 0 is saved for it, and the next start takes that as nothing kept.
    if (state
        && !state->setPorts({ { u"proxy"_s, service.proxyPort() },
                              { u"signIn"_s, authorization ? authorization->port() : 0 } })) {
        fail(u"cannot save the state to %1"_s.arg(settings.stateDirectory));
    }
    // From here on the proxy's tunnels for the API host lead to the other server; the built-in one
    // has been started all the same.
    if (settings.upstreamPort != 0)
        service.routeHost(settings.host, settings.upstreamPort);
    // A host here means that --users was given, as the option's handler refuses it otherwise, so
    // authorization is not null in this block.
    if (!settings.signInHost.isEmpty()) {
        const Hv::Local::IssuedCertificate issued
                = IdentityProvider::issueTestCertificate(settings.signInHost);
        // A copy of the default configuration: the certificate and key set on it apply to this
        // listener and not to other TLS connections of the process.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(issued.certificate);
        tls.setPrivateKey(issued.privateKey);
        // The server picks the port itself and gives 0 on failure. Nobody needs to know the
        // number, since clients come through the proxy by host name.
        const quint16 port = authorization->listenEncrypted(tls);
        if (port == 0)
            fail(u"cannot serve the sign-in over HTTPS"_s);
        service.routeHost(settings.signInHost, port);
        // Done before the event loop starts and before the addresses are printed below, so no
        // client is served metadata under the other issuer.
        if (settings.issuerOnSignInHost)
            authorization->setIssuerUrl(
                    QUrl("https://"_L1 + QLatin1StringView(settings.signInHost)));
    }

    QObject::connect(&service, &IdentityProvider::requestReceived, &app,
                     [](const Hv::Local::RecordedRequest &request) {
                         // Prints the method and path alone. The request's headers, where a bearer
                         // token travels, are left out.
                         std::printf("hv-identity-service: %s %s\n", request.method.constData(),
                                     request.path.constData());
                         std::fflush(stdout);
                     });
    // Asks the service for the port, as settings.port may be 0 for a free one. The line comes
    // after the servers listen and the CA file is written, so a script that waits for it can use
    // both at once.
    std::printf("hv-identity-service: proxy %s:%u, CA certificate %s\n",
                qPrintable(settings.address.toString()), service.proxyPort(),
                qPrintable(settings.caFile));
    if (authorization) {
        std::printf("hv-identity-service: sign-in at %s\n"
                    "hv-identity-service: token endpoint %s\n"
                    "hv-identity-service: revocation endpoint %s\n"
                    "hv-identity-service: device authorization endpoint %s, page %s\n"
                    "hv-identity-service: metadata at %s\n",
                    qPrintable(authorization->authorizationUrl().toString()),
                    qPrintable(authorization->tokenUrl().toString()),
                    qPrintable(authorization->revocationUrl().toString()),
                    qPrintable(authorization->deviceAuthorizationUrl().toString()),
                    qPrintable(authorization->verificationUrl().toString()),
                    qPrintable(authorization->metadataUrl().toString()));
        if (!settings.signInHost.isEmpty()) {
            // The address has no port because the proxy leads this host name to the listener,
            // whatever port that got.
            std::printf("hv-identity-service: token endpoint over HTTPS https://%s/token\n",
                        settings.signInHost.constData());
        }
    }
    // Into a pipe or a file, stdout is buffered in blocks, so without this the lines above could
    // stay unseen for as long as exec runs. The handlers above flush for the same reason.
    std::fflush(stdout);
    return app.exec();
}
