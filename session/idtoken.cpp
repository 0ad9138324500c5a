// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "idtoken_p.h"

#include <QtCore/qjsondocument.h>

#if HV_HAVE_JOSE
// A C library whose headers declare no C linkage of their own.
extern "C" {
#include <jose/jose.h>
}
#endif

using namespace Qt::StringLiterals;

namespace Hv {

namespace {

using Check = IdToken::Check;

// Takes a compact token apart and accepts it only if its algorithm, key, signature and claims
// pass, in that order. The header's alg and kid select candidate keys from the set, each is tried
// through libjose, and the claims are judged only once a signature has verified. Nothing is
// fetched or kept here: the keys and the current time come from the caller. An unknown kid has its
// own outcome, apart from a refusal, so that KeySet can fetch the set again and repeat the check.
Check refused(const QString &reason)
{
    return { Check::Outcome::Refused, reason, {} };
}

// Without the abort option Qt skips characters outside the alphabet, and altered text could still
// decode.
std::optional<QByteArray> fromBase64Url(QByteArrayView text)
{
    auto decoded = QByteArray::fromBase64Encoding(
            text.toByteArray(),
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals
                    | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(decoded.decoded);
}

// For example, eyJhIjoxfQ gives {"a":1}. Bad base64url, bad JSON and a top-level array all give
// nullopt.
std::optional<QJsonObject> objectOf(QByteArrayView base64url)
{
    const std::optional<QByteArray> json = fromBase64Url(base64url);
    if (!json)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// The key type that a JWS algorithm signs with (RFC 7518, section 3.1); empty
// for none, the HMAC algorithms and anything unknown, which an ID token of a
// public client is never taken with: a public client holds no shared secret,
// and an HMAC "keyed" with a public key proves nothing.
QString keyTypeFor(const QString &algorithm)
{
    // The comparison is case-sensitive: "RS256" gives RSA, while "rs256" gives an empty string and
    // is refused.
    static const QStringList rsa{ u"RS256"_s, u"RS384"_s, u"RS512"_s,
                                  u"PS256"_s, u"PS384"_s, u"PS512"_s };
    static const QStringList ec{ u"ES256"_s, u"ES384"_s, u"ES512"_s };
    if (rsa.contains(algorithm))
        return u"RSA"_s;
    if (ec.contains(algorithm))
        return u"EC"_s;
    return QString();
}

// The keys that may have made a signature with algorithm and kid: by key
// type, algorithm and use, not by kid alone.
QJsonArray candidateKeys(const QJsonArray &keys, const QString &algorithm, const QString &kid,
                         bool *kidKnown)
{
    // A token without a kid leaves nothing to look up, so kidKnown starts true and every key that
    // passes the other filters is a candidate.
    QJsonArray candidates;
    *kidKnown = kid.isEmpty();
    for (const QJsonValue &value : keys) {
        const QJsonObject key = value.toObject();
        // kidKnown is set before the filters below. A key with the right kid but the wrong type
        // thus leads to a refusal, not to UnknownKey and another fetch that would not help.
        if (!kid.isEmpty()) {
            if (key.value("kid"_L1).toString() != kid)
                continue;
            *kidKnown = true;
        }
        if (key.value("kty"_L1).toString() != keyTypeFor(algorithm))
            continue;
        // alg, use and key_ops are optional in a key. Each rules a key out only where it is
        // present and says something else.
        if (key.contains("alg"_L1) && key.value("alg"_L1).toString() != algorithm)
            continue;
        if (key.contains("use"_L1) && key.value("use"_L1).toString() != "sig"_L1)
            continue;
        if (key.contains("key_ops"_L1) && !key.value("key_ops"_L1).toArray().contains(u"verify"_s))
            continue;
        candidates.append(key);
    }
    return candidates;
}

#if HV_HAVE_JOSE
// Drops the one reference that json_pack and json_loadb hand to their caller.
struct JsonReleaser
{
    void operator()(json_t *json) const { json_decref(json); }
};
using Json = std::unique_ptr<json_t, JsonReleaser>;

// parts must hold exactly three elements, which check makes sure of. They are passed on still
// encoded, because the signature covers the base64url text itself; encoding the JSON anew could
// change its bytes.
bool verifies(const QList<QByteArray> &parts, const QJsonObject &key, const QString &algorithm)
{
    // s% reads a pointer and then a size_t, so the casts are needed: variadic arguments are not
    // converted to the expected type.
    const Json jws(json_pack("{s:s%,s:s%,s:s%}", "protected", parts[0].data(),
                             size_t(parts[0].size()), "payload", parts[1].data(),
                             size_t(parts[1].size()), "signature", parts[2].data(),
                             size_t(parts[2].size())));
    const QByteArray keyJson = QJsonDocument(key).toJson(QJsonDocument::Compact);
    const Json jwk(json_loadb(keyJson.constData(), size_t(keyJson.size()), 0, nullptr));
    // Either is null where its JSON could not be built, and a key that cannot be loaded counts as
    // one that does not verify.
    if (!jws || !jwk)
        return false;
    // The key is held to the pinned algorithm: without "alg", libjose takes
    // whichever the header names for the key's type.
    json_object_set_new(jwk.get(), "alg", json_string(algorithm.toUtf8().constData()));
    return jose_jws_ver(nullptr, jws.get(), nullptr, jwk.get(), false);
}
#endif

// Seconds since the epoch, with any fraction dropped: 1000.9 gives 1000. A missing date and one
// sent as a string both give nullopt, which the callers treat as a fault where they need the date.
std::optional<qint64> numericDate(const QJsonObject &claims, QLatin1StringView name)
{
    const QJsonValue value = claims.value(name);
    if (!value.isDouble())
        return std::nullopt;
    return qint64(value.toDouble());
}

// The claim may be one string or an array: "app" and ["app"] both give a list of one. A missing
// aud gives an empty list, which names no client.
QStringList audiencesOf(const QJsonObject &claims)
{
    const QJsonValue aud = claims.value("aud"_L1);
    if (aud.isString())
        return { aud.toString() };
    QStringList audiences;
    for (const QJsonValue &value : aud.toArray())
        audiences.append(value.toString());
    return audiences;
}

// Returns the first fault found, worded for the log, or an empty string where there is none.
QString claimsFault(const QJsonObject &claims, const IdToken::Expectations &expected)
{
    // Simple string comparison (OpenID Connect Core 1.0, section 3.1.3.7,
    // item 2).
    if (claims.value("iss"_L1).toString() != expected.issuer)
        return u"its iss is not the issuer"_s;
    if (claims.value("sub"_L1).toString().isEmpty())
        return u"it has no sub"_s;
    const QStringList audiences = audiencesOf(claims);
    if (!audiences.contains(expected.clientId))
        return u"its aud does not name this client"_s;
    // One audience needs no azp, two or more do. Where azp is present it must be this client, even
    // with a single audience.
    const QJsonValue azp = claims.value("azp"_L1);
    if ((audiences.size() > 1 && azp.isUndefined())
        || (!azp.isUndefined() && azp.toString() != expected.clientId))
        return u"it has several audiences and its azp is not this client"_s;
    const qint64 now = expected.now.toSecsSinceEpoch();
    const std::optional<qint64> exp = numericDate(claims, "exp"_L1);
    // With exp 1000 and a skew of 60, the token is taken up to 1059 and refused from 1060.
    if (!exp || *exp + IdToken::allowedClockSkew <= now)
        return u"it has expired"_s;
    const std::optional<qint64> iat = numericDate(claims, "iat"_L1);
    // At 1000, an iat of up to 1060 is put down to differing clocks.
    if (!iat || *iat > now + IdToken::allowedClockSkew)
        return u"its iat is missing or in the future"_s;
    if (!expected.nonce.isEmpty() && claims.value("nonce"_L1).toString() != expected.nonce)
        return u"its nonce is missing or not the sign-in's"_s;
    if (expected.maxAge) {
        // With auth_time 1000 and a maxAge of 300, the sign-in is recent enough up to 1360.
        const std::optional<qint64> authTime = numericDate(claims, "auth_time"_L1);
        if (!authTime || *authTime + *expected.maxAge + IdToken::allowedClockSkew < now)
            return u"its auth_time is missing or older than max_age"_s;
    }
    // Section 12.2: a refresh's ID token is the same person's, for the same
    // client, from the same issuer.
    if (!expected.previous.isEmpty()) {
        if (claims.value("sub"_L1) != expected.previous.value("sub"_L1))
            return u"its sub is not the signed-in person's"_s;
        if (claims.value("iss"_L1) != expected.previous.value("iss"_L1)
            || audiences != audiencesOf(expected.previous))
            return u"its iss or aud is not the first ID token's"_s;
        // A nonce may be absent, but one that appears where the first token had none is refused as
        // well, since it differs from an undefined value.
        if (claims.contains("nonce"_L1)
            && claims.value("nonce"_L1) != expected.previous.value("nonce"_L1))
            return u"its nonce is not the first ID token's"_s;
    }
    return QString();
}

} // namespace

// Where this is false, check never returns Valid, and readsIdTokens keeps tokens from being read.
bool IdToken::isSupported()
{
    return HV_HAVE_JOSE;
}

IdToken::Check IdToken::check(const QString &token, const QJsonArray &keys,
                              const Expectations &expected)
{
    // A character outside Latin-1 becomes a question mark, which the base64url alphabet does not
    // have.
    const QByteArray compact = token.toLatin1();
    const QList<QByteArray> parts = compact.split('.');
    // An encrypted token has five parts and ends here.
    if (token.isEmpty() || parts.size() != 3)
        return refused(u"it is not a signed JWT"_s);
    const std::optional<QJsonObject> header = objectOf(parts[0]);
    const std::optional<QJsonObject> claims = objectOf(parts[1]);
    if (!header || !claims)
        return refused(u"it is not a signed JWT"_s);

    const QString algorithm = header->value("alg"_L1).toString();
    // The header's alg is only the token's own word, so it is held to the issuer's list.
    const QStringList pinned
            = expected.algorithms.isEmpty() ? QStringList{ u"RS256"_s } : expected.algorithms;
    // Tested before the issuer's list, so that none or HS256 is refused even where the issuer
    // names it.
    if (keyTypeFor(algorithm).isEmpty())
        return refused(u"it is signed with %1, which is never accepted"_s.arg(algorithm));
    if (!pinned.contains(algorithm))
        return refused(u"it is signed with %1, which the issuer does not name"_s.arg(algorithm));
    if (parts[2].isEmpty())
        return refused(u"it is not a signed JWT"_s);
    // RFC 7515, section 4.1.11: no extension is understood here.
    if (header->contains("crit"_L1))
        return refused(u"its header has critical extensions"_s);

    bool kidKnown = false;
    const QString kid = header->value("kid"_L1).toString();
    const QJsonArray candidates = candidateKeys(keys, algorithm, kid, &kidKnown);
    // Not yet a refusal: the key may have been published since the set was read.
    if (!kidKnown)
        return { Check::Outcome::UnknownKey,
                 u"its key %1 is not in the issuer's key set"_s.arg(kid),
                 {} };
    bool signatureValid = false;
#if HV_HAVE_JOSE
    // Without a kid several keys may fit, and one that verifies is enough.
    for (const QJsonValue &key : candidates) {
        if (verifies(parts, key.toObject(), algorithm)) {
            signatureValid = true;
            break;
        }
    }
#endif
    if (!signatureValid) {
        return refused(candidates.isEmpty()
                               ? u"no key of the issuer's fits its algorithm %1"_s.arg(algorithm)
                               : u"its signature does not verify"_s);
    }
    // Judged last, so that a fault reported here is about claims the issuer did sign.
    if (const QString fault = claimsFault(*claims, expected); !fault.isEmpty())
        return refused(fault);
    return { Check::Outcome::Valid, QString(), *claims };
}

} // namespace Hv
