// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "signingkeys.h"

#include "josejson.h"

using namespace Qt::StringLiterals;

namespace Hv::Local {

namespace {

// Makes, rotates, saves and uses the JSON Web Keys behind ID tokens, with latchset jose working on
// jansson values while the members stay Qt JSON. The private keys in m_current go through
// publicHalf before they enter m_retired or the published key set; sign and save read them whole.
// setAlgorithm chooses the key that both sign and rotate work on, and restore swaps in a saved
// set.
QString stringOf(const json_t *json, const char *name)
{
    return QString::fromUtf8(json_string_value(json_object_get(json, name)));
}

QJsonObject newKey(const QString &algorithm)
{
    const Json jwk(json_pack("{s:s}", "alg", algorithm.toUtf8().constData()));
    if (!jose_jwk_gen(nullptr, jwk.get()))
        qFatal("latchset jose cannot make an %s key", qPrintable(algorithm));
    const Json thumbprint(jose_jwk_thp(nullptr, jwk.get(), "S256"));
    // json_object_set adds a reference, as thumbprint still owns its own; json_object_set_new
    // takes over the new string's.
    json_object_set(jwk.get(), "kid", thumbprint.get());
    json_object_set_new(jwk.get(), "use", json_string("sig"));
    return fromJansson(jwk.get());
}

QJsonObject publicHalf(const QJsonObject &key)
{
    const Json jwk = toJansson(key);
    jose_jwk_pub(nullptr, jwk.get());
    return fromJansson(jwk.get());
}

} // namespace

// A name added here is also required by restore, which then refuses a state saved without it.
const QStringList SigningKeys::algorithms{ u"RS256"_s, u"ES256"_s };

SigningKeys::SigningKeys()
{
    for (const QString &algorithm : algorithms)
        m_current.insert(algorithm, newKey(algorithm));
}

bool SigningKeys::setAlgorithm(const QString &algorithm)
{
    if (!algorithms.contains(algorithm))
        return false;
    m_algorithm = algorithm;
    return true;
}

void SigningKeys::rotate()
{
    const QJsonObject replaced = m_current.value(m_algorithm).toObject();
    // One retired key per algorithm is enough for the tokens still out.
    for (qsizetype i = m_retired.size() - 1; i >= 0; --i) {
        if (m_retired.at(i).toObject().value("alg"_L1) == m_algorithm)
            m_retired.removeAt(i);
    }
    m_retired.append(publicHalf(replaced));
    m_current.insert(m_algorithm, newKey(m_algorithm));
}

QJsonObject SigningKeys::publicKeySet() const
{
    QJsonArray keys;
    for (const QString &algorithm : algorithms)
        keys.append(publicHalf(m_current.value(algorithm).toObject()));
    for (const QJsonValue &retired : m_retired)
        keys.append(retired);
    return { { u"keys"_s, keys } };
}

QString SigningKeys::sign(const QJsonObject &claims) const
{
    const QJsonObject key = m_current.value(m_algorithm).toObject();
    const Json jwk = toJansson(key);
    const QByteArray payload = QJsonDocument(claims).toJson(QJsonDocument::Compact);
    const Json jws(
            json_pack("{s:o}", "payload", jose_b64_enc(payload.constData(), payload.size())));
    // The kid is read from the signing key itself, so the header names the entry that publicKeySet
    // lists for it.
    const Json signature(
            json_pack("{s:{s:s,s:s,s:s}}", "protected", "alg", m_algorithm.toUtf8().constData(),
                      "kid", key.value("kid"_L1).toString().toUtf8().constData(), "typ", "JWT"));
    if (!jose_jws_sig(nullptr, jws.get(), signature.get(), jwk.get()))
        qFatal("latchset jose cannot sign an ID token");
    // The flattened serialization's parts, joined as the compact one
    // (RFC 7515, section 7.1).
    return stringOf(jws.get(), "protected") + u'.' + stringOf(jws.get(), "payload") + u'.'
            + stringOf(jws.get(), "signature");
}

QJsonObject SigningKeys::save() const
{
    return { { u"current"_s, m_current }, { u"retired"_s, m_retired } };
}

bool SigningKeys::restore(const QJsonObject &saved)
{
    const QJsonObject current = saved.value("current"_L1).toObject();
    // Every algorithm is checked before a member changes, so a refusal leaves the keys intact. A
    // missing retired list becomes an empty one.
    for (const QString &algorithm : algorithms) {
        if (!current.value(algorithm).isObject())
            return false;
    }
    m_current = current;
    m_retired = saved.value("retired"_L1).toArray();
    return true;
}

} // namespace Hv::Local
