// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_LOCAL_USERDIRECTORY_H
#define HV_LOCAL_USERDIRECTORY_H

#include <QtCore/qjsonobject.h>
#include <QtCore/qlist.h>
#include <QtCore/qstring.h>

#include <optional>

namespace Hv::Local {

struct User
{
    QString userName;
    QString password;
    QJsonObject profile;
    QString analyticsId;
};

// A client registered in the users file.
struct ClientEntry
{
    QString clientId;
    QString redirectUri;
    bool offlineAccess = true;
};

// The people who may sign in, and optionally the clients they sign in to,
// read from a JSON file:
//   { "users": [ { "userName": "...", "password": "...",
//                  "profile": { ... }, "analyticsId": "..." }, ... ],
//     "clients": [ { "clientId": "...", "redirectUri": "...",
//                    "offlineAccess": false }, ... ] }
class UserDirectory
{
public:
    // The directory, or nothing with a message in error that names what is wrong.
    static std::optional<UserDirectory> fromJson(const QByteArray &json, QString *error);
    static std::optional<UserDirectory> load(const QString &fileName, QString *error);

    // The user whose name and password these are, or null.
    const User *authenticate(const QString &userName, const QString &password) const;
    const User *find(const QString &userName) const;
    QList<ClientEntry> clients() const { return m_clients; }

private:
    QList<User> m_users;
    QList<ClientEntry> m_clients;
};

} // namespace Hv::Local

#endif // HV_LOCAL_USERDIRECTORY_H
