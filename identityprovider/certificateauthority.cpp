// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "certificateauthority.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace Hv::Local {

namespace {

// Makes a certificate authority with OpenSSL, signs server certificates with it and hands the
// results out as Qt types. newCertificate() builds both kinds: without an issuer a self-signed
// root, with one a server certificate. The toQt() functions cross between the libraries by writing
// PEM into a memory BIO and letting Qt parse it. Keys, certificates and BIOs are owned by smart
// pointers that call the matching OpenSSL free function. A failed check() ends the program, while
// fromPem() answers unusable input with null.
template<typename T, void (*Free)(T *)> struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Ten years of 365 days, 315,360,000 seconds, which fits a 32-bit long as well.
constexpr long validitySeconds = 10L * 365 * 24 * 3600;

void check(bool ok, const char *what)
{
    // qFatal() does not return, so the code after a check() can rely on its condition.
    if (!ok)
        qFatal("Generating a test certificate failed: %s", what);
}

PrivateKey newKey()
{
    PrivateKey key(EVP_EC_gen("P-256"));
    check(bool(key), "EVP_EC_gen");
    return key;
}

void addExtension(X509 *certificate, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension, value);
    X509_add_ext(certificate, extension, -1);
    // X509_add_ext() stores a copy, so this one still has to be freed.
    X509_EXTENSION_free(extension);
}

// Signs a certificate for subjectKey; a null issuer makes it self-signed.
Certificate newCertificate(EVP_PKEY *subjectKey, const QByteArray &commonName, X509 *issuer,
                           EVP_PKEY *issuerKey)
{
    Certificate certificate(X509_new());
    check(bool(certificate), "X509_new");
    X509_set_version(certificate.get(), X509_VERSION_3);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    // Clearing the top bit keeps the serial number positive within 16 bytes: a first byte of 0xff
    // becomes 0x7f, and DER needs no extra zero byte in front.
    serial[0] &= 0x7f;
    BIGNUM *serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(certificate.get()));
    BN_free(serialNumber);
    // Starts an hour in the past, so that a peer whose clock runs somewhat behind accepts a new
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validitySeconds);
    X509_set_pubkey(certificate.get(), subjectKey);
    X509_NAME *subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(commonName.constData()),
                               int(commonName.size()), -1, 0);
    // A root is its own issuer, so its subject name has to be complete before it is copied here.
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : subject);
    X509 *signer = issuer ? issuer : certificate.get();
    // Needs the public key set above, which "hash" digests. It also has to come before the
    // authority identifier: in a root the signer is the certificate itself, and that identifier is
    // taken from this one.
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (!issuer) {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // The common name doubles as the host name: "host.test" becomes "DNS:host.test". TLS
        // clients match the host against this extension.
        const QByteArray alternativeName = "DNS:" + commonName;
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(certificate.get(), signer, NID_subject_alt_name, alternativeName.constData());
    }
    // Comes last, because the signature covers all the fields and extensions set above.
    // X509_sign() returns the signature's size, or 0 on failure.
    check(X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

QByteArray readBio(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data pointer leads into the BIO's own buffer; the byte array copies it and so may
    // outlive the BIO.
    return QByteArray(data, size);
}

QSslCertificate toQt(X509 *certificate)
{
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
    return QSslCertificate(readBio(bio.get()), QSsl::Pem);
}

QSslKey toQt(EVP_PKEY *key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    return QSslKey(readBio(bio.get()), QSsl::Ec, QSsl::Pem);
}

} // namespace

struct CertificateAuthority::Key
{
    PrivateKey key;
    Certificate certificate;
};

CertificateAuthority::CertificateAuthority(const QByteArray &commonName)
    : m_key(std::make_unique<Key>())
{
    m_key->key = newKey();
    m_key->certificate = newCertificate(m_key->key.get(), commonName, nullptr, m_key->key.get());
    m_certificate = toQt(m_key->certificate.get());
}

// Defaulted here, where Key is complete, as the unique_ptr needs that to delete it.
CertificateAuthority::~CertificateAuthority() = default;

std::unique_ptr<CertificateAuthority> CertificateAuthority::fromPem(const QByteArray &certificate,
                                                                    const QByteArray &privateKey)
{
    std::unique_ptr<CertificateAuthority> authority(new CertificateAuthority);
    authority->m_key = std::make_unique<Key>();
    Bio certificateBio(BIO_new_mem_buf(certificate.constData(), int(certificate.size())));
    authority->m_key->certificate.reset(
            PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    Bio keyBio(BIO_new_mem_buf(privateKey.constData(), int(privateKey.size())));
    authority->m_key->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    // The null tests come first because the later calls need both objects. The key must then
    // belong to the certificate, and the certificate must be one that may sign others;
    // X509_check_ca() gives 0 if it is not.
    if (!authority->m_key->certificate || !authority->m_key->key
        || X509_check_private_key(authority->m_key->certificate.get(), authority->m_key->key.get())
                != 1
        || X509_check_ca(authority->m_key->certificate.get()) == 0) {
        return nullptr;
    }
    authority->m_certificate = toQt(authority->m_key->certificate.get());
    return authority;
}

QByteArray CertificateAuthority::privateKeyPem() const
{
    return toQt(m_key->key.get()).toPem();
}

QSslCertificate CertificateAuthority::certificate() const
{
    return m_certificate;
}

IssuedCertificate CertificateAuthority::issueServerCertificate(const QByteArray &hostName) const
{
    // Each call makes a new key, so two certificates for one host do not share it. The authority's
    // key only signs.
    PrivateKey key = newKey();
    Certificate certificate
            = newCertificate(key.get(), hostName, m_key->certificate.get(), m_key->key.get());
    return { toQt(certificate.get()), toQt(key.get()) };
}

} // namespace Hv::Local
