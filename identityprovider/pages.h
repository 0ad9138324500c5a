// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_LOCAL_PAGES_H
#define HV_LOCAL_PAGES_H

#include <QtCore/qstring.h>
#include <QtHttpServer/qhttpserverrequest.h>

#include <QtHttpServer/qhttpserverresponse.h>
#include <optional>

namespace Hv::Local {

// The look of the authorization server's pages for a person (the sign-in
// page and the device page), served as /signin.css.
inline constexpr auto pageStyleSheet
        = R"(body { font-family: "DejaVu Sans", sans-serif; background: #eef1f5;
       margin: 0; color: #1d2733; }
main { max-width: 420px; margin: 48px auto; background: #fff; border-radius: 8px;
       padding: 24px 32px; box-shadow: 0 2px 8px rgba(0, 0, 0, 0.15); }
h1 { font-size: 22px; margin: 0 0 8px; }
p.client { margin: 0 0 16px; color: #4a5868; }
label { display: block; margin: 12px 0 4px; font-weight: bold; }
input { width: 100%; box-sizing: border-box; padding: 8px; font-size: 15px;
        border: 1px solid #9aa7b4; border-radius: 4px; }
.buttons { margin-top: 20px; display: flex; gap: 12px; }
button { padding: 8px 20px; font-size: 15px; border-radius: 4px; border: 1px solid #2f5d8a; }
button.primary { background: #2f6fab; color: #fff; }
button.secondary { background: #fff; color: #2f5d8a; }
p.error { color: #a4161a; font-weight: bold; }
dl { font-size: 12px; color: #5d6b79; margin-top: 24px; word-break: break-all; }
dt { font-weight: bold; }
dd { margin: 0 0 4px; }
input.code { font-family: "DejaVu Sans Mono", monospace; font-size: 20px; letter-spacing: 2px;
             text-transform: uppercase; }
p.done { font-weight: bold; color: #1e6b34; }
)";

// Where a page's form may post: the device page's only to its own origin.
// The sign-in page's post ends in a redirect to the client, which a
// form-action rule would govern as well.
enum class FormPosts { Unrestricted, ToThisOrigin };
// The headers of every page for a person: never cached, never framed, and
// no script at all.
void addPageHeaders(QHttpServerResponse &response, FormPosts forms = FormPosts::Unrestricted);
// A page that says why the request cannot go on.
QHttpServerResponse errorPage(QHttpServerResponse::StatusCode status, const QString &message);
// The page that refuses a page's form posted too large or in another
// encoding than application/x-www-form-urlencoded; nothing for a form that
// may be read.
std::optional<QHttpServerResponse> refusedForm(const QHttpServerRequest &request);

} // namespace Hv::Local

#endif // HV_LOCAL_PAGES_H
