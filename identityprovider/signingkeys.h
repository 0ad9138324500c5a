// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_LOCAL_SIGNINGKEYS_H
#define HV_LOCAL_SIGNINGKEYS_H

#include <QtCore/qjsonarray.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qstring.h>

namespace Hv::Local {

// The keys the provider signs ID tokens with (RFC 7515, RFC 7517): an RS256
// and an ES256 key of its own, made with latchset jose, each named by its
// RFC 7638 thumbprint. A rotation replaces the signing key of an algorithm
// with a new one; the replaced key's public half stays in the key set for a
// rotation more, so that tokens it signed still verify.
class SigningKeys
{
public:
    static const QStringList algorithms;

    // With new keys.
    SigningKeys();

    // The algorithm new ID tokens are signed with; RS256 by default.
    QString algorithm() const { return m_algorithm; }
    bool setAlgorithm(const QString &algorithm);

    void rotate();
    // The public keys, as jwks_uri serves them.
    QJsonObject publicKeySet() const;
    // A compact JWS of claims, under the current key of algorithm().
    QString sign(const QJsonObject &claims) const;

    // The private keys, for the state directory, and the same read back;
    // false, with the keys left as they were, where saved holds none.
    QJsonObject save() const;
    bool restore(const QJsonObject &saved);

private:
    QJsonObject m_current; // by algorithm, private JWKs
    QJsonArray m_retired; // public JWKs
    QString m_algorithm = QStringLiteral("RS256");
};

} // namespace Hv::Local

#endif // HV_LOCAL_SIGNINGKEYS_H
