// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The device grant's page for a person (RFC 8628, section 3.3): GET /device,
// with user_code filled in where the address carries it, and its form, which
// posts back to /device. The person enters the code that the device shows,
// signs in, and approves or denies the device's sign-in. Wrong codes are
// limited per network (section 5.1).

#include "authorizationserver.h"
#include "formdata.h"
#include "pages.h"

#include <QtHttpServer/qhttpserverrequest.h>
#include <QtHttpServer/qhttpserverresponse.h>

using namespace Qt::StringLiterals;

namespace Hv::Local {

// The GET only fills in the form: the code from the address is neither looked up nor counted as a
// guess here. The checks start when the form comes back to deviceSubmit, which shows deviceForm
// again, with the code and user name as entered and a message, where an entry is refused but can
// be tried again.
QHttpServerResponse AuthorizationServer::devicePage(const QHttpServerRequest &request)
{
    // The query is taken still percent-encoded because parseForm splits it: decoded too early, a
    // %26 inside a value would turn into "&" and cut the value in two.
    const FormItems query = parseForm(request.url().query(QUrl::FullyEncoded).toUtf8());
    return deviceForm(formValue(query, u"user_code"), QString(), QString());
}

QHttpServerResponse AuthorizationServer::deviceForm(const QString &userCode,
                                                    const QString &userName, const QString &message,
                                                    QHttpServerResponse::StatusCode status) const
{
    const QString error = message.isEmpty()
            ? QString()
            : uR"(<p class="error" id="error">%1</p>)"_s.arg(message.toHtmlEscaped());
    // The three values go in with one arg call, which fills the places in a single pass: a user
    // name of "%1" stays as typed, where chained calls would take it for a place to fill. Quotes
    // are escaped too, so neither value can end its attribute. The password is not put back.
    const QString html = uR"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><title>Sign in on another device</title>
<link rel="stylesheet" href="/signin.css"></head>
<body><main>
<h1>Sign in on another device</h1>
<p class="client">Enter the code that the other device shows, then sign in.</p>
%1
<form method="post" action="/device">
<label for="user_code">Code</label>
<input id="user_code" name="user_code" class="code" value="%2" autocapitalize="characters" autocomplete="off" spellcheck="false">
<label for="username">User name</label>
<input id="username" name="username" value="%3" autocapitalize="none" autocomplete="username">
<label for="password">Password</label>
<input id="password" name="password" type="password" autocomplete="current-password">
<div class="buttons">
<button class="primary" id="approve" type="submit" name="action" value="approve">Sign in and allow</button>
<button class="secondary" id="deny" type="submit" name="action" value="deny">Deny</button>
</div>
</form>
</main></body></html>
)"_s.arg(error, userCode.toHtmlEscaped(), userName.toHtmlEscaped());
    QHttpServerResponse response("text/html; charset=utf-8", html.toUtf8(), status);
    addPageHeaders(response, FormPosts::ToThisOrigin);
    return response;
}

// Wrong codes are counted by network, not by address: a host has many
// addresses of its /24 (IPv4) or /64 (IPv6), all of loopback's among them.
QString AuthorizationServer::guessingNetwork(const QHostAddress &address)
{
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (isIPv4)
        return QHostAddress(ipv4 & 0xffffff00u).toString() + u"/24"_s;
    Q_IPV6ADDR ipv6 = address.toIPv6Address();
    // Clears the last 8 of the 16 bytes: 2001:db8:1:2:3:4:5:6 gives 2001:db8:1:2::/64.
    std::fill(std::begin(ipv6.c) + 8, std::end(ipv6.c), quint8(0));
    return QHostAddress(ipv6).toString() + u"/64"_s;
}

bool AuthorizationServer::mayEnterUserCode(const QString &address)
{
    const auto it = m_wrongUserCodes.find(address);
    if (it == m_wrongUserCodes.end())
        return true;
    // Dropping the entry makes the next wrong code start from a count of zero, and with it a new
    // window. Otherwise wrongUserCode would go on adding to the old count.
    if (it->window.hasExpired()) {
        m_wrongUserCodes.erase(it);
        return true;
    }
    // With a limit of 10, the tenth wrong code is still answered as wrong; from then until the
    // window ends even the right code is refused.
    return it->count < m_wrongUserCodeLimit;
}

void AuthorizationServer::wrongUserCode(const QString &address)
{
    WrongUserCodes &wrong = m_wrongUserCodes[address];
    // The window runs from the first wrong code and later ones do not extend it. This relies on
    // mayEnterUserCode having been called first, as deviceSubmit does, to drop an entry whose
    // window is over.
    if (wrong.count == 0)
        wrong.window.setRemainingTime(m_wrongUserCodeWindow);
    ++wrong.count;
}

QHttpServerResponse AuthorizationServer::deviceSubmit(const QHttpServerRequest &request)
{
    // A response cannot be copied, and *refusal is not moved from by itself, hence the explicit
    // move.
    if (std::optional<QHttpServerResponse> refusal = refusedForm(request))
        return std::move(*refusal);
    const FormItems form = parseForm(request.body());
    const QString userCode = formValue(form, u"user_code");
    const QString userName = formValue(form, u"username");
    const QString address = guessingNetwork(request.remoteAddress());
    // Asked before the code is looked up, so the refusal does not tell whether the code was right.
    if (!mayEnterUserCode(address)) {
        Q_EMIT event(u"device page: too many wrong codes from one address"_s);
        return deviceForm(userCode, userName,
                          u"Too many wrong codes. Wait a few minutes, then try again."_s,
                          QHttpServerResponse::StatusCode::TooManyRequests);
    }
    // A copy of the client and scope, so the client id can still be named in the events below once
    // the grant is denied or approved.
    const std::optional<DeviceGrants::Pending> pending = m_devices.pendingFor(userCode);
    if (!pending) {
        wrongUserCode(address);
        Q_EMIT event(u"device page: wrong or expired code"_s);
        return deviceForm(userCode, userName,
                          u"This code is not right, or it has expired. Check the code on the "
                          "other device."_s);
    }

    // Approving and denying both take the person's password: whoever only
    // knows the code, or a page that posts this form, can do neither.
    const User *user = m_users.authenticate(userName, formValue(form, u"password"));
    if (!user) {
        Q_EMIT event(u"device page: wrong user name or password"_s);
        // With maxWrongPasswords at 5, the first four failures show the form again and the fifth
        // denies the grant: the form would then be of no use, so an error page ends it.
        if (m_devices.wrongPassword(userCode)) {
            Q_EMIT event(u"device sign-in denied: too many wrong passwords for %1"_s.arg(
                    pending->clientId));
            return errorPage(QHttpServerResponse::StatusCode::Forbidden,
                             u"Too many failed attempts. Start again on the other device."_s);
        }
        return deviceForm(userCode, userName, u"The user name or the password is not right."_s);
    }
    if (formValue(form, u"action") == "deny"_L1) {
        m_devices.deny(userCode);
        Q_EMIT event(u"device sign-in denied on the page for %1"_s.arg(pending->clientId));
        return errorPage(QHttpServerResponse::StatusCode::Ok,
                         u"You denied the sign-in. The other device is not signed in."_s);
    }
    m_devices.approve(userCode, user->userName);
    Q_EMIT event(u"device sign-in approved by %1 for %2"_s.arg(user->userName, pending->clientId));
    const QString html = uR"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><title>Signed in</title>
<link rel="stylesheet" href="/signin.css"></head>
<body><main><h1>Signed in</h1>
<p class="done" id="done">%1 is signed in on the other device. You can close this page.</p>
</main></body></html>
)"_s.arg(user->userName.toHtmlEscaped());
    QHttpServerResponse response("text/html; charset=utf-8", html.toUtf8());
    addPageHeaders(response, FormPosts::ToThisOrigin);
    return response;
}

} // namespace Hv::Local
