#pragma once

#include <QtCore/qmap.h>
#include "ovix/http.h"

namespace ovix {

class HttpCookie
{
public:
    QByteArray name;
    QByteArray value;
    QString domain;
    QString path;
    QDateTime expires; // invalid: until the session ends
    bool hostOnly = true;
    bool secure = false;
};

class HttpSessionPrivate
{
public:
    HttpSessionPrivate();

    void exchange(HttpRequest &request, HttpResponse &response);
    QByteArray requestHead(const HttpRequest &request) const;
    QSharedPointer<SocketLike> connectTo(const QUrl &url, bool *reused, QString *why);
    void putBack(const QUrl &url, QSharedPointer<SocketLike> stream);
    void dropIdle(const QUrl &url);
    static QString poolKey(const QUrl &url);
    bool readBody(HeaderSplitter &splitter, const HttpRequest &request, HttpResponse &response, bool *reusable);

    void storeCookies(const QUrl &url, const HttpHeaders &headers);
    QList<HttpCookie> cookiesFor(const QUrl &url) const;

    QMap<QString, QList<QSharedPointer<SocketLike>>> pool;
    QList<HttpCookie> cookieJar;
    QSharedPointer<SocketDnsCache> dnsCache;
    SslConfiguration sslConfiguration;
    QString defaultUserAgent;
    bool keepAlive = true;
    bool managingCookies = true;
    int debugLevel = 0;
};

// Parses one Set-Cookie value as received from `url`; false when the cookie
// must be ignored (no name, or a domain the host does not belong to).
bool parseSetCookie(const QByteArray &value, const QUrl &url, HttpCookie *cookie);

} // namespace ovix
