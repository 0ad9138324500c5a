// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The desktop's browser for tests against a scripted provider: it answers
// each URL that the session opens with the redirect the test chooses.

#ifndef HVTEST_REDIRECTINGBROWSER_H
#define HVTEST_REDIRECTINGBROWSER_H

#include <QtCore/qurlquery.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qnetworkreply.h>

namespace HvTest {

using namespace Qt::StringLiterals;
using Items = QList<std::pair<QString, QString>>;

// The desktop's browser, as fast as one can be: each URL that the session
// opens is answered at once with the provider's redirect, carrying the
// URL's state and a code, or what the test puts there instead.
class RedirectingBrowser : public QObject
{
    Q_OBJECT

public:
    RedirectingBrowser() { m_manager.setProxy(QNetworkProxy::NoProxy); }

    // As at the test's start: what an earlier test's redirects still bring
    // is let go.
    void reset()
    {
        for (QNetworkReply *reply : m_manager.findChildren<QNetworkReply *>()) {
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
        opened.clear();
        items.clear();
        redirectAtOnce = true;
        redirects = 0;
        lastStatus = 0;
        lastPage.clear();
        lastError = QNetworkReply::NoError;
    }

    QList<QUrl> opened;
    bool redirectAtOnce = true;
    // Items of the redirect beyond state and code; an item with an empty
    // name removes the one of that value's name.
    Items items;
    // The answer to the last redirect.
    int lastStatus = 0;
    QByteArray lastPage;
    QNetworkReply::NetworkError lastError = QNetworkReply::NoError;
    int redirects = 0;

    QString state() const { return QUrlQuery(opened.last()).queryItemValue(u"state"_s); }
    QUrl callback() const
    {
        return QUrl(QUrlQuery(opened.last()).queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded));
    }

    // The redirect of the last opened URL, with exactly these items.
    void redirect(const Items &query)
    {
        QUrl url = callback();
        QUrlQuery encoded;
        for (const auto &[name, value] : query)
            encoded.addQueryItem(name, QString::fromLatin1(QUrl::toPercentEncoding(value)));
        url.setQuery(encoded);
        QNetworkReply *reply = m_manager.get(QNetworkRequest(url));
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            reply->deleteLater();
            lastError = reply->error();
            lastStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            lastPage = reply->readAll();
            ++redirects;
        });
    }

    // The provider's answer: state and code, changed by items.
    Items answer() const
    {
        Items query{ { u"code"_s, u"code-1"_s }, { u"state"_s, state() } };
        for (const auto &[name, value] : items) {
            if (name.isEmpty()) {
                query.removeIf([&value](const auto &item) { return item.first == value; });
                continue;
            }
            query.removeIf([&name](const auto &item) { return item.first == name; });
            query.append({ name, value });
        }
        return query;
    }

public Q_SLOTS:
    void openUrl(const QUrl &url)
    {
        opened.append(url);
        if (redirectAtOnce)
            redirect(answer());
    }

private:
    QNetworkAccessManager m_manager;
};

} // namespace HvTest

#endif // HVTEST_REDIRECTINGBROWSER_H
