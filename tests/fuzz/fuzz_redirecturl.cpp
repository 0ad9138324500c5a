// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Feeds arbitrary sign-in redirect URLs to parseAccessToken and checks what
// the state holds afterwards.

#include "authenticationstate.h"
#include "authenticationstate_p.h"
#include "fuzzcheck.h"

#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qtcpserver.h>

#include <cstdint>
#include <optional>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;
using HvTest::require;

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool hasInvalidEscape(QByteArrayView input)
{
    for (qsizetype i = 0; i < input.size(); ++i) {
        if (input[i] == '%'
            && (i + 2 >= input.size() || hexValue(input[i + 1]) < 0
                || hexValue(input[i + 2]) < 0)) {
            return true;
        }
    }
    return false;
}

// Percent-decoding as the WHATWG URL Standard defines it: "%" and two hex
// digits give that byte; any other "%" stays as it is.
QByteArray percentDecode(QByteArrayView input)
{
    QByteArray output;
    for (qsizetype i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && hexValue(input[i + 1]) >= 0
            && hexValue(input[i + 2]) >= 0) {
            output.append(char(hexValue(input[i + 1]) * 16 + hexValue(input[i + 2])));
            i += 2;
        } else {
            output.append(input[i]);
        }
    }
    return output;
}

// Decoded bytes that are not UTF-8 have no agreed reading: the standard
// gives U+FFFD, QUrl keeps the percent escapes. Such a value is left open.
std::optional<QString> decodeValue(QByteArrayView value)
{
    const QByteArray bytes = percentDecode(value);
    const QString decoded = QString::fromUtf8(bytes);
    if (decoded.toUtf8() != bytes)
        return std::nullopt;
    return decoded;
}

// The value of the first item called name in a fragment of form-encoded
// items, read the way the WHATWG URL Standard's
// application/x-www-form-urlencoded parser reads them, independently of Qt's
// URL classes. One deliberate difference from that parser, the library's
// choice for tokens:
// - "+" stays "+": a token may hold a literal plus (base64), and no token
//   holds a space;
std::optional<QString> formValue(const QByteArray &fragment, QByteArrayView name)
{
    for (const QByteArray &item : fragment.split('&')) {
        if (item.isEmpty())
            continue;
        const qsizetype equals = item.indexOf('=');
        const QByteArrayView itemName
                = QByteArrayView(item).first(equals < 0 ? item.size() : equals);
        if (percentDecode(itemName) != name)
            continue;
        return equals < 0 ? QString() : decodeValue(QByteArrayView(item).sliced(equals + 1));
    }
    return QString();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    HvTest::createApplication(argc, argv);
    // Requests go to a port where nothing listens, and fail at once, quietly.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        closedPort = probe.serverPort();
    }
    QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, closedPort));
    QLoggingCategory::setFilterRules(u"hv.auth.warning=false"_s);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    AuthenticationState *state = AuthenticationState::get();
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QUrl url(text);

    state->parseAccessToken(url);

    // The oracle reads everything after the first "#", of URLs that QUrl
    // accepts: what QUrl makes of one it rejects is its own affair. Where a
    // "%" is not followed by two hex digits, QUrl's tolerant parsing takes
    // every "%" of the URL literally, while the standard still decodes the
    // valid escapes; such URLs are left open too.
    const qsizetype hash = text.indexOf(u'#');
    if (url.isValid() && !hasInvalidEscape(text.toUtf8())) {
        const QByteArray fragment = hash >= 0 ? text.sliced(hash + 1).toUtf8() : QByteArray();
        const std::optional<QString> expectedType = formValue(fragment, "token_type");
        const std::optional<QString> expectedToken = formValue(fragment, "access_token");
        require(state->accessTokenType()
                        == (expectedType == "Bearer"_L1 ? Hv::Authentication::BearerTokenType
                                                        : Hv::Authentication::InvalidTokenType),
                "the type is bearer exactly when the first token_type item decodes to "
                "\"Bearer\"");
        if (expectedToken) {
            require(state->accessToken() == *expectedToken,
                    "the token is the first access_token item, decoded");
        }
    }
    const bool bearer = state->accessTokenType() == Hv::Authentication::BearerTokenType;
    if (!bearer || state->accessToken().isEmpty()) {
        require(state->userId().isEmpty() && state->emailId().isEmpty() && !state->emailVerified()
                        && state->profileImages().isEmpty() && state->analyticsId().isEmpty(),
                "without a bearer token the profile and the analytics id are empty");
    }

    // Let the failed requests finish and their replies go.
    QNetworkAccessManager &manager = state->d_func()->networkAccessManager;
    while (!manager.findChildren<QNetworkReply *>().isEmpty()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return 0;
}
