// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "userdirectory.h"

#include <QtCore/qfile.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qurl.h>

using namespace Qt::StringLiterals;

namespace Hv::Local {

namespace {

// Turns a JSON text of users and clients into a directory held in memory, and looks people up in
// it by name and password. Loading checks the file's size, then hands the bytes to the parser,
// which refuses the whole text at the first bad entry, so a caller gets a complete directory or
// none. On failure the reason is written through the error pointer, which must not be null.
// Lookups return pointers into the directory's own list, so they last no longer than that list
// stays unchanged.
constexpr qint64 maximumFileSize = 1024 * 1024;

// Compares without returning early, so that the time taken says nothing
// about how much of a password was right (its length aside).
bool equalInConstantTime(const QString &a, const QString &b)
{
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    if (left.size() != right.size())
        return false;
    // Differing bits are only ever added, so one mismatch keeps the result non-zero to the end:
    // 'a' against 'b' is 0x61 ^ 0x62 = 3.
    unsigned difference = 0;
    for (qsizetype i = 0; i < left.size(); ++i)
        difference |= unsigned(uchar(left[i]) ^ uchar(right[i]));
    return difference == 0;
}

} // namespace

std::optional<UserDirectory> UserDirectory::fromJson(const QByteArray &json, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = u"not JSON (%1 at offset %2)"_s.arg(parseError.errorString())
                         .arg(parseError.offset);
        return std::nullopt;
    }
    // A top-level array gives an empty object here, so it fails the check below like a missing
    // key.
    const QJsonValue users = document.object().value("users"_L1);
    if (!users.isArray() || users.toArray().isEmpty()) {
        *error = u"no \"users\" array with at least one user"_s;
        return std::nullopt;
    }
    UserDirectory directory;
    const QJsonArray entries = users.toArray();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        // An entry that is not an object becomes an empty one and is refused for its missing name.
        const QJsonObject entry = entries.at(i).toObject();
        User user{ entry.value("userName"_L1).toString(), entry.value("password"_L1).toString(),
                   entry.value("profile"_L1).toObject(), entry.value("analyticsId"_L1).toString() };
        if (user.userName.isEmpty() || user.password.isEmpty()
            || !entry.value("profile"_L1).isObject()) {
            *error = u"user %1 needs a \"userName\", a \"password\" and a \"profile\" object"_s.arg(
                    i + 1);
            return std::nullopt;
        }
        // Looks only at the users appended so far, so the second of two equal names is the one
        // refused. Names differing in case count as different.
        if (directory.find(user.userName)) {
            *error = u"the user name \"%1\" occurs twice"_s.arg(user.userName);
            return std::nullopt;
        }
        directory.m_users.append(std::move(user));
    }
    // The key is optional: without it the array is empty and the loop does not run.
    const QJsonArray clients = document.object().value("clients"_L1).toArray();
    for (qsizetype i = 0; i < clients.size(); ++i) {
        const QJsonObject entry = clients.at(i).toObject();
        ClientEntry client{ entry.value("clientId"_L1).toString(),
                            entry.value("redirectUri"_L1).toString(),
                            entry.value("offlineAccess"_L1).toBool(true) };
        // Strict parsing refuses malformed addresses instead of repairing them. A URI without a
        // scheme counts as relative.
        const QUrl redirectUri(client.redirectUri, QUrl::StrictMode);
        if (client.clientId.isEmpty() || !redirectUri.isValid() || redirectUri.isRelative()
            || redirectUri.hasFragment()) {
            *error = u"client %1 needs a \"clientId\" and an absolute \"redirectUri\" without "
                     "a fragment"_s.arg(i + 1);
            return std::nullopt;
        }
        directory.m_clients.append(std::move(client));
    }
    return directory;
}

std::optional<UserDirectory> UserDirectory::load(const QString &fileName, QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = u"cannot read %1: %2"_s.arg(fileName, file.errorString());
        return std::nullopt;
    }
    // Checked before reading, so an oversized file is never held in memory; exactly 1048576 bytes
    // still pass.
    if (file.size() > maximumFileSize) {
        *error = u"%1 is larger than 1 MiB"_s.arg(fileName);
        return std::nullopt;
    }
    std::optional<UserDirectory> directory = fromJson(file.readAll(), error);
    if (!directory)
        *error = fileName + ": "_L1 + *error;
    return directory;
}

const User *UserDirectory::authenticate(const QString &userName, const QString &password) const
{
    const User *user = find(userName);
    return user && equalInConstantTime(user->password, password) ? user : nullptr;
}

const User *UserDirectory::find(const QString &userName) const
{
    const auto it = std::find_if(m_users.cbegin(), m_users.cend(), [&userName](const User &user) {
        return user.userName == userName;
    });
    return it == m_users.cend() ? nullptr : &*it;
}

} // namespace Hv::Local
