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

// A certificate authority that lives in memory for one run: its key never
// touches the disk, and every run makes a new one.
class CertificateAuthority
{
public:
    explicit CertificateAuthority(const QByteArray &commonName);
    ~CertificateAuthority();

    QSslCertificate certificate() const;
    // A TLS server certificate for hostName, signed by this authority.
    IssuedCertificate issueServerCertificate(const QByteArray &hostName) const;

private:
    struct Key;
    std::unique_ptr<Key> m_key;
    QSslCertificate m_certificate;
};

} // namespace Hv::Local

#endif // HV_LOCAL_CERTIFICATEAUTHORITY_H
