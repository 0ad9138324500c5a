// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "pages.h"

#include <QtNetwork/qhttpheaders.h>

using namespace Qt::StringLiterals;

namespace Hv::Local {

// Call this once the response has its content: the headers it has by then are kept, and these are
// added to them.
void addPageHeaders(QHttpServerResponse &response, FormPosts forms)
{
    QHttpHeaders headers = response.headers();
    // Whatever has no rule of its own falls back to 'none'. Styles load from this origin alone, so
    // an inline style would be ignored.
    QByteArray policy = "default-src 'none'; style-src 'self'; frame-ancestors 'none'; "
                        "base-uri 'none'";
    // form-action does not fall back to default-src, so leaving it out leaves posts unrestricted.
    if (forms == FormPosts::ToThisOrigin)
        policy += "; form-action 'self'";
    headers.append(QHttpHeaders::WellKnownHeader::ContentSecurityPolicy, policy);
    headers.append(QHttpHeaders::WellKnownHeader::CacheControl, "no-store");
    headers.append("X-Content-Type-Options", "nosniff");
    headers.append("Referrer-Policy", "no-referrer");
    response.setHeaders(std::move(headers));
}

std::optional<QHttpServerResponse> refusedForm(const QHttpServerRequest &request)
{
    constexpr qsizetype maximumFormSize = 8 * 1024;
    // A body of exactly 8192 bytes passes; one of 8193 is refused.
    if (request.body().size() > maximumFormSize) {
        return errorPage(QHttpServerResponse::StatusCode::PayloadTooLarge,
                         u"The form is too large."_s);
    }
    // Matching the start lets a parameter such as "; charset=UTF-8" follow. A missing header reads
    // as empty and is refused.
    if (!request.value("Content-Type").startsWith("application/x-www-form-urlencoded")) {
        return errorPage(QHttpServerResponse::StatusCode::UnsupportedMediaType,
                         u"The form must be sent as application/x-www-form-urlencoded."_s);
    }
    return std::nullopt;
}

QHttpServerResponse errorPage(QHttpServerResponse::StatusCode status, const QString &message)
{
    // Escaping keeps text in the message from becoming markup: <b> shows as typed.
    const QString html = uR"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Sign-in error</title>
<link rel="stylesheet" href="/signin.css"></head>
<body><main><h1>This sign-in cannot go on</h1><p class="error" id="error">%1</p></main></body></html>
)"_s.arg(message.toHtmlEscaped());
    QHttpServerResponse response("text/html; charset=utf-8", html.toUtf8(), status);
    addPageHeaders(response);
    return response;
}

} // namespace Hv::Local
