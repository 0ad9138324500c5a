// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "sessionlogging_p.h"
#include "userinfo_p.h"

#include <QtCore/qjsondocument.h>

using namespace Qt::StringLiterals;

namespace Hv {

// Sends the access token to the endpoint and hands done the claims only once the answer has passed
// three checks in turn: HTTP 200, a JSON object, and a sub equal to subject. A failed check logs
// its own warning and gives done std::nullopt, so the caller learns that there are no claims but
// not why.
void UserInfo::fetch(ProviderRequests *requests, const QUrl &endpoint, const QString &accessToken,
                     const QString &subject, QObject *context,
                     std::function<void(const std::optional<QJsonObject> &)> done)
{
    // The lambda keeps its own subject and done, so it does not lean on the caller's references
    // when the answer is handled.
    requests->sendWithToken(
            endpoint, accessToken, context,
            [subject, done = std::move(done)](const ProviderAnswer &answer) {
                // Other success codes end here too: a 204, for example, carries no claims.
                if (answer.outcome != ProviderAnswer::Outcome::Answered
                    || answer.httpStatus != 200) {
                    qCWarning(HV_SESSION,
                              "The identity provider's UserInfo did not answer (HTTP %d)",
                              answer.httpStatus);
                    return done(std::nullopt);
                }
                // A signed or encrypted answer (application/jwt) is not read.
                QJsonParseError error;
                const QJsonDocument document = QJsonDocument::fromJson(answer.body, &error);
                // The prefix match lets parameters through, as in "application/json;
                // charset=utf-8". An empty body is a parse error, while an array such as [] parses
                // and is stopped by isObject().
                if (!answer.contentType.startsWith("application/json")
                    || error.error != QJsonParseError::NoError || !document.isObject()) {
                    qCWarning(HV_SESSION, "The identity provider's UserInfo is not a JSON object");
                    return done(std::nullopt);
                }
                const QJsonObject claims = document.object();
                // A sub that is missing or not a string, such as 42, reads as an empty string, and
                // so differs from any non-empty subject. The comparison is case-sensitive.
                if (claims.value("sub"_L1).toString() != subject) {
                    qCWarning(HV_SESSION,
                              "The identity provider's UserInfo was not used: its sub is not the "
                              "ID token's");
                    return done(std::nullopt);
                }
                done(claims);
            });
}

} // namespace Hv
