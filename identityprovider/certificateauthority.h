// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_LOCAL_CERTIFICATEAUTHORITY_H
#define HV_LOCAL_CERTIFICATEAUTHORITY_H

#include <QtCore/qbytearray.h>
#include <QtNetwork/qsslcertificate.h>
#include <QtNetwork/qsslkey.h>

#include <memory>

namespace Hv::Local {

struct IssuedCertificate
{
    QSslCertificate certificate;
    QSslKey privateKey;
};

// A certificate authority for tests and development. A new one lives in
// memory for one run; one that must outlast a run (the service's state
// directory) is read back from its certificate and key.
class CertificateAuthority
{
public:
    explicit CertificateAuthority(const QByteArray &commonName);
    ~CertificateAuthority();

    // The authority of an earlier run, from its PEM certificate and key;
    // null where they do not make one.
    static std::unique_ptr<CertificateAuthority> fromPem(const QByteArray &certificate,
                                                         const QByteArray &privateKey);

    QSslCertificate certificate() const;
    QByteArray privateKeyPem() const;
    // A TLS server certificate for hostName, signed by this authority.
    IssuedCertificate issueServerCertificate(const QByteArray &hostName) const;

private:
    CertificateAuthority() = default;
    struct Key;
    std::unique_ptr<Key> m_key;
    QSslCertificate m_certificate;
};

} // namespace Hv::Local

#endif // HV_LOCAL_CERTIFICATEAUTHORITY_H
