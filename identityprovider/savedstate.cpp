// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "savedstate.h"

#include "certificateauthority.h"
#include "identityprovider.h"

#include <QtCore/qcryptographichash.h>
#include <QtCore/qdatetime.h>
#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qsavefile.h>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace Hv::Local {

namespace {

constexpr auto caCertificateFile = "ca.pem"_L1;
constexpr auto caKeyFile = "ca.key"_L1;
constexpr auto stateFile = "state.json"_L1;
constexpr auto signingKeysFile = "signing-keys.json"_L1;
// A state file is the service's own: a larger one is not read.
constexpr qint64 maximumStateSize = 64 * 1024 * 1024;

constexpr auto lockFile = "lock"_L1;

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions writableByOthers
        = QFileDevice::WriteGroup | QFileDevice::WriteOther;
constexpr QFileDevice::Permissions readableByOthers
        = QFileDevice::ReadGroup | QFileDevice::ReadOther;

// Why the state in directory must not be used, or empty: a directory that
// others may write to, or a file in it that is a link or another's to change,
// could hand clients a planted CA; a key others may read is no secret.
QString unsafeState(const QDir &directory)
{
    const QFileInfo info(directory.path());
#ifdef Q_OS_UNIX
    if (info.ownerId() != ::geteuid())
        return u"the state directory %1 is not this user's own"_s.arg(directory.path());
#endif
    if (info.permissions() & writableByOthers) {
        return u"the state directory %1 can be written by others; make it this user's "
               "alone (chmod 700)"_s.arg(directory.path());
    }
    for (const QLatin1StringView name :
         { caCertificateFile, caKeyFile, stateFile, signingKeysFile }) {
        const QFileInfo file(directory.filePath(name));
        if (file.isSymLink())
            return u"%1 is a symbolic link, which is not followed"_s.arg(file.filePath());
        if (!file.exists())
            continue;
        if (file.permissions() & writableByOthers)
            return u"%1 can be written by others"_s.arg(file.filePath());
        if ((name == caKeyFile || name == signingKeysFile)
            && (file.permissions() & readableByOthers)) {
            return u"%1 can be read by others; make it this user's alone (chmod 600)"_s.arg(
                    file.filePath());
        }
    }
    return QString();
}

// Replaces path's content at once, never through a link put in its place.
bool replaceFile(const QString &path, const QByteArray &content)
{
    if (QFileInfo(path).isSymLink())
        return false;
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.setPermissions(ownerOnly)
            && file.write(content) == content.size() && file.commit();
}

std::optional<QByteArray> readFile(const QString &path, qint64 maximumSize = 1024 * 1024)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > maximumSize)
        return std::nullopt;
    return file.readAll();
}

bool writeNewFile(const QString &path, const QByteArray &content, QFileDevice::Permissions mode)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly, mode)
            && file.write(content) == content.size() && file.flush();
}

// Reads the CA kept in directory, or keeps this run's there.
QString useKeptAuthority(const QDir &directory)
{
    const QString certificatePath = directory.filePath(caCertificateFile);
    const QString keyPath = directory.filePath(caKeyFile);
    if (!QFile::exists(certificatePath) && !QFile::exists(keyPath)) {
        const CertificateAuthority &authority = IdentityProvider::testAuthority();
        // The key first: a certificate without its key would not be used.
        if (!writeNewFile(keyPath, authority.privateKeyPem(), ownerOnly)
            || !writeNewFile(certificatePath, authority.certificate().toPem(),
                             ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther)) {
            return u"cannot write the test CA to %1"_s.arg(directory.path());
        }
        return QString();
    }
    const std::optional<QByteArray> certificate = readFile(certificatePath);
    const std::optional<QByteArray> key = readFile(keyPath);
    std::unique_ptr<CertificateAuthority> authority
            = certificate && key ? CertificateAuthority::fromPem(*certificate, *key) : nullptr;
    if (!authority)
        return u"%1 and %2 hold no test CA and its key"_s.arg(certificatePath, keyPath);
    IdentityProvider::setTestAuthority(std::move(authority));
    return QString();
}

} // namespace

QString savedDigest(const QByteArray &digest)
{
    return QString::fromLatin1(
            digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray restoredDigest(const QJsonValue &value)
{
    const auto decoded = QByteArray::fromBase64Encoding(
            value.toString().toLatin1(),
            QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded
        || decoded.decoded.size() != QCryptographicHash::hashLength(QCryptographicHash::Sha256)) {
        return {};
    }
    return decoded.decoded;
}

QJsonValue savedDeadline(const QDeadlineTimer &deadline)
{
    return double(QDateTime::currentMSecsSinceEpoch() + deadline.remainingTime());
}

QDeadlineTimer restoredDeadline(const QJsonValue &value)
{
    // Where the value is missing, the deadline has passed.
    const qint64 remaining = qint64(value.toDouble()) - QDateTime::currentMSecsSinceEpoch();
    return QDeadlineTimer(std::max<qint64>(remaining, 0));
}

std::optional<StateDirectory> StateDirectory::open(const QString &path, QString *error)
{
    const QDir directory(path);
    if (!directory.exists()
        && !QDir().mkdir(
                path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        *error = u"cannot make the state directory %1"_s.arg(path);
        return std::nullopt;
    }
    *error = unsafeState(directory);
    if (!error->isEmpty())
        return std::nullopt;
    // Two services on one directory would each save over the other's tokens.
    auto lock = std::make_unique<QLockFile>(directory.filePath(lockFile));
    lock->setStaleLockTime(0);
    if (!lock->tryLock()) {
        qint64 holder = 0;
        QString host, application;
        lock->getLockInfo(&holder, &host, &application);
        *error = lock->error() == QLockFile::LockFailedError
                ? u"the state directory %1 is in use by process %2"_s.arg(path).arg(holder)
                : u"cannot lock the state directory %1"_s.arg(path);
        return std::nullopt;
    }
    *error = useKeptAuthority(directory);
    if (!error->isEmpty())
        return std::nullopt;

    StateDirectory state(directory.absolutePath(), std::move(lock));
    const QString statePath = directory.filePath(stateFile);
    if (QFile::exists(statePath)) {
        const std::optional<QByteArray> saved = readFile(statePath, maximumStateSize);
        QJsonParseError parseError;
        const QJsonDocument document
                = saved ? QJsonDocument::fromJson(*saved, &parseError) : QJsonDocument();
        if (!document.isObject()) {
            *error = u"%1 holds no saved state; remove it to start afresh"_s.arg(statePath);
            return std::nullopt;
        }
        state.m_state = document.object();
    }
    return state;
}

quint16 StateDirectory::port(const QString &name) const
{
    const int port = m_state.value(u"ports").toObject().value(name).toInt();
    return port > 0 && port <= 65535 ? quint16(port) : 0;
}

bool StateDirectory::setPorts(const QHash<QString, quint16> &ports)
{
    QJsonObject saved;
    for (auto it = ports.cbegin(); it != ports.cend(); ++it)
        saved.insert(it.key(), it.value());
    m_state.insert(u"ports", saved);
    return write();
}

bool StateDirectory::setTokens(const QJsonObject &tokens)
{
    m_state.insert(u"tokens", tokens);
    return write();
}

QJsonObject StateDirectory::signingKeys() const
{
    const std::optional<QByteArray> saved
            = readFile(QDir(m_path).filePath(signingKeysFile), maximumStateSize);
    return saved ? QJsonDocument::fromJson(*saved).object() : QJsonObject();
}

bool StateDirectory::setSigningKeys(const QJsonObject &keys)
{
    return replaceFile(QDir(m_path).filePath(signingKeysFile),
                       QJsonDocument(keys).toJson(QJsonDocument::Compact));
}

bool StateDirectory::write()
{
    return replaceFile(QDir(m_path).filePath(stateFile),
                       QJsonDocument(m_state).toJson(QJsonDocument::Compact));
}

} // namespace Hv::Local
