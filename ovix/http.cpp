// The HTTP/1.x client: request formatting, status line and header parsing,
// body framing (length, chunked, until close) and decoding, the keep-alive
// pool and the cookie jar. Every read from the network is bounded: lines,
// header counts, bodies and decompressed bodies. Its few diagnostics go to
// the default logging category.
#include "ovix/http.h"
#include "ovix/http_p.h"
#include "ovix/gzip.h"
#include "ovix/eventloop.h"
#include "ovix/coroutine.h"

#include <QtCore/qlocale.h>

namespace ovix {

namespace {

// One row of the status table: the code, the reason phrase and a longer explanation, as toMessage
// returns them.
struct StatusRow
{
    int code;
    const char *phrase;
    const char *explanation;
};

const StatusRow statusTable[] = {
    {100, "Continue", "Request received, please continue"},
    {101, "Switching Protocols", "Switching to new protocol; obey Upgrade header"},
    {102, "Processing", "The server has received the request and is processing it"},
    {200, "OK", "Request fulfilled, document follows"},
    {201, "Created", "Document created, URL follows"},
    {202, "Accepted", "Request accepted, processing continues off-line"},
    {203, "Non-Authoritative Information", "Request fulfilled from cache"},
    {204, "No Content", "Request fulfilled, nothing follows"},
    {205, "Reset Content", "Clear input form for further input"},
    {206, "Partial Content", "Partial content follows"},
    {207, "Multi-Status", "The response holds the status of several operations"},
    {208, "Already Reported", "The members were already listed earlier in this response"},
    {226, "IM Used", "Request fulfilled, instance manipulations applied"},
    {300, "Multiple Choices", "Object has several resources -- see URI list"},
    {301, "Moved Permanently", "Object moved permanently -- see URI list"},
    {302, "Found", "Object moved temporarily -- see URI list"},
    {303, "See Other", "Object moved -- see Method and URL list"},
    {304, "Not Modified", "Document has not changed since given time"},
    {305, "Use Proxy", "You must use proxy specified in Location to access this resource"},
    {307, "Temporary Redirect", "Object moved temporarily -- see URI list"},
    {308, "Permanent Redirect", "Object moved permanently -- see URI list"},
    {400, "Bad Request", "Bad request syntax or unsupported method"},
    {401, "Unauthorized", "No permission -- see authorization schemes"},
    {402, "Payment Required", "No payment -- see charging schemes"},
    {403, "Forbidden", "Request forbidden -- authorization will not help"},
    {404, "Not Found", "Nothing matches the given URI"},
    {405, "Method Not Allowed", "Specified method is invalid for this resource"},
    {406, "Not Acceptable", "URI not available in preferred format"},
    {407, "Proxy Authentication Required", "You must authenticate with this proxy before proceeding"},
    {408, "Request Timeout", "Request timed out; try again later"},
    {409, "Conflict", "Request conflict"},
    {410, "Gone", "URI no longer exists and has been permanently removed"},
    {411, "Length Required", "Client must specify Content-Length"},
    {412, "Precondition Failed", "Precondition in headers is false"},
    {413, "Payload Too Large", "Entity is too large"},
    {414, "URI Too Long", "URI is too long"},
    {415, "Unsupported Media Type", "Entity body in unsupported format"},
    {416, "Range Not Satisfiable", "Cannot satisfy request range"},
    {417, "Expectation Failed", "Expect condition could not be satisfied"},
    {418, "I'm a teapot", "Server refuses to brew coffee because it is a teapot"},
    {422, "Unprocessable Entity", "The request is well formed but its content can not be processed"},
    {423, "Locked", "The resource is locked"},
    {424, "Failed Dependency", "The request depended on another request that failed"},
    {426, "Upgrade Required", "The client should switch to the protocol given in the Upgrade header"},
    {428, "Precondition Required", "The origin server requires the request to be conditional"},
    {429, "Too Many Requests",
     "The user has sent too many requests in a given amount of time (\"rate limiting\")"},
    {431, "Request Header Fields Too Large",
     "The server is unwilling to process the request because its header fields are too large"},
    {500, "Internal Server Error", "Server got itself in trouble"},
    {501, "Not Implemented", "Server does not support this operation"},
    {502, "Bad Gateway", "Invalid responses from another server/proxy"},
    {503, "Service Unavailable", "The server cannot process the request due to a high load"},
    {504, "Gateway Timeout", "The gateway server did not receive a timely response"},
    {505, "HTTP Version Not Supported", "Cannot fulfill request"},
    {506, "Variant Also Negotiates", "The chosen variant is itself configured to negotiate"},
    {507, "Insufficient Storage", "The server can not store what the request needs"},
    {508, "Loop Detected", "The server found an infinite loop while processing the request"},
    {510, "Not Extended", "Further extensions to the request are required"},
    {511, "Network Authentication Required", "The client needs to authenticate to gain network access"},
};

// The User-Agent a new session starts with; a request's own userAgent or User-Agent header takes
// precedence.
const char DefaultUserAgent[] = "Mozilla/5.0 (X11; Linux x86_64; rv:52.0) Gecko/20100101 Firefox/52.0";

// Normalises header values such as Transfer-Encoding and Connection before they are compared with
// lower-case constants.
QByteArray lowerTrimmed(const QByteArray &s)
{
    return s.trimmed().toLower();
}

// Accepts only plain decimal digits, so signs, inner spaces and lists like "5, 5" fail. At most 18
// digits keeps the value below 10^18, inside qint64, so toLongLong cannot overflow.
bool parseContentLength(const QByteArray &text, qint64 *length)
{
    const QByteArray t = text.trimmed();
    if (t.isEmpty() || t.size() > 18)
        return false;
    for (char c : t) {
        if (c < '0' || c > '9')
            return false;
    }
    *length = t.toLongLong();
    return true;
}

// True for the domain itself or any name under it. Host x.y.z matches domain y.z, but xy.z does
// not, because a dot must come before the domain. An empty domain matches only an empty host.
bool domainMatches(const QString &host, const QString &domain)
{
    return host == domain || (host.endsWith(QLatin1Char('.') + domain) && !domain.isEmpty());
}

// A cookie path matches itself and the paths below it: /a matches /a/b but not /ab, and /a/
// matches /a/b. The at() call stays in range because requestPath starts with cookiePath and
// differs from it, so it is longer.
bool pathMatches(const QString &requestPath, const QString &cookiePath)
{
    if (requestPath == cookiePath)
        return true;
    if (!requestPath.startsWith(cookiePath))
        return false;
    return cookiePath.endsWith(QLatin1Char('/')) || requestPath.at(cookiePath.size()) == QLatin1Char('/');
}

} // namespace

QPair<QString, QString> toMessage(HttpStatus code)
{
    const int value = static_cast<int>(code);
    for (const StatusRow &row : statusTable) {
        if (row.code == value)
            return qMakePair(QString::fromLatin1(row.phrase), QString::fromLatin1(row.explanation));
    }
    return qMakePair(QStringLiteral("???"), QStringLiteral("???"));
}

// Returns the first header of that name, ignoring case. An absent header and an empty value both
// give an empty array, which hasHttpHeader tells apart.
QByteArray httpHeader(const HttpHeaders &headers, const QByteArray &name)
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

bool hasHttpHeader(const HttpHeaders &headers, const QByteArray &name)
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The C locale keeps day and month names in English whatever the system locale, and the time is
// converted to UTC to match the GMT suffix.
QString toHttpDate(const QDateTime &dt)
{
    return QLocale::c().toString(dt.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
}

// Tries the date layouts in turn: short weekday with a four-digit year, full weekday with dashes
// and a two-digit year, short weekday with dashes and a four-digit year, then the asctime layout.
// A year before 1970 is moved on a century, so a year read as 1930 becomes 2030. Every result is
// taken as UTC, the zoneless asctime layout included.
QDateTime fromHttpDate(const QByteArray &text)
{
    const QString t = QString::fromLatin1(text.trimmed());
    static const char *const formats[] = {
        "ddd, dd MMM yyyy hh:mm:ss 'GMT'",
        "dddd, dd-MMM-yy hh:mm:ss 'GMT'",
        "ddd, dd-MMM-yyyy hh:mm:ss 'GMT'",
        "ddd MMM d hh:mm:ss yyyy",
    };
    for (const char *format : formats) {
        QDateTime dt = QLocale::c().toDateTime(t, QLatin1String(format));
        if (dt.isValid()) {
            if (dt.date().year() < 1970)
                dt = dt.addYears(100);
            dt.setTimeSpec(Qt::UTC);
            return dt;
        }
    }
    return QDateTime();
}

// buffered holds bytes already read from the connection that belong to what is parsed next.
HeaderSplitter::HeaderSplitter(QSharedPointer<SocketLike> connection, const QByteArray &buffered)
    : connection(connection)
    , buffered(buffered)
{
}

// Returns one line without its LF or a single CR before it, reading 1 KiB at a time until an LF
// arrives. searched keeps each scan to the newly read bytes. A line over MaxLineLength gives
// LineTooLong, a CR left inside the line gives EncodingError, and a closed or missing connection
// gives ConnectionError. Each error returns an empty array. A consumed line is removed from
// buffered.
QByteArray HeaderSplitter::nextLine(Error *error)
{
    int searched = 0;
    for (;;) {
        const int lf = buffered.indexOf('\n', searched);
        if (lf >= 0) {
            int end = lf;
            if (end > 0 && buffered.at(end - 1) == '\r')
                --end;
            if (end > MaxLineLength) {
                *error = LineTooLong;
                return QByteArray();
            }
            QByteArray line = buffered.left(end);
            buffered.remove(0, lf + 1);
            *error = line.contains('\r') ? EncodingError : NoError;
            return *error == NoError ? line : QByteArray();
        }
        searched = buffered.size();
        // One byte of slack for a CR that may still be followed by its LF.
        if (buffered.size() > MaxLineLength + 1) {
            *error = LineTooLong;
            return QByteArray();
        }
        if (!connection) {
            *error = ConnectionError;
            return QByteArray();
        }
        const QByteArray more = connection->recv(1024);
        if (more.isEmpty()) {
            *error = ConnectionError;
            return QByteArray();
        }
        buffered.append(more);
    }
}

// Splits a line at its first colon and trims both sides. An empty line ends the headers and comes
// back as an empty pair with NoError, which headers() checks. A line without a colon, or with an
// empty name, gives InvalidHeader.
QPair<QByteArray, QByteArray> HeaderSplitter::nextHeader(Error *error)
{
    const QByteArray line = nextLine(error);
    if (*error != NoError || line.isEmpty())
        return QPair<QByteArray, QByteArray>();
    const int colon = line.indexOf(':');
    const QByteArray name = colon < 0 ? QByteArray() : line.left(colon).trimmed();
    if (name.isEmpty()) {
        *error = InvalidHeader;
        return QPair<QByteArray, QByteArray>();
    }
    return qMakePair(name, line.mid(colon + 1).trimmed());
}

// Collects headers up to the blank line, and one header past maxHeaders gives ExhaustedMaxLine. On
// any error the headers read so far are returned with it.
HttpHeaders HeaderSplitter::headers(int maxHeaders, Error *error)
{
    HttpHeaders result;
    for (;;) {
        const QPair<QByteArray, QByteArray> header = nextHeader(error);
        if (*error != NoError)
            return result;
        if (header.first.isEmpty())
            return result;
        if (result.size() >= maxHeaders) {
            *error = ExhaustedMaxLine;
            return result;
        }
        result.append(header);
    }
}

// Returns exactly size bytes, first from buffered and then by recvall for the rest; a short read
// gives ConnectionError and drops the data. A size of zero or less returns empty with no error,
// and a size too big for a QByteArray is refused as LineTooLong.
QByteArray HeaderSplitter::read(qint64 size, Error *error)
{
    *error = NoError;
    if (size <= 0)
        return QByteArray();
    if (size > INT_MAX - 1) {
        *error = LineTooLong;
        return QByteArray();
    }
    const int want = static_cast<int>(size);
    QByteArray result;
    if (buffered.size() >= want) {
        result = buffered.left(want);
        buffered.remove(0, want);
        return result;
    }
    result.swap(buffered);
    const int have = result.size();
    if (!connection) {
        *error = ConnectionError;
        return QByteArray();
    }
    result.resize(want);
    const qint32 got = connection->recvall(result.data() + have, want - have);
    if (got != want - have) {
        *error = ConnectionError;
        return QByteArray();
    }
    return result;
}

// Takes buffered, then reads 64 KiB at a time until recv returns nothing. The limit is checked
// before each read and once at the end, so memory may reach maxSize plus one read before the call
// fails with LineTooLong.
QByteArray HeaderSplitter::readUntilClosed(qint64 maxSize, Error *error)
{
    *error = NoError;
    QByteArray result;
    result.swap(buffered);
    while (connection) {
        if (result.size() > maxSize) {
            *error = LineTooLong;
            return QByteArray();
        }
        const QByteArray more = connection->recv(65536);
        if (more.isEmpty())
            break;
        result.append(more);
    }
    if (result.size() > maxSize) {
        *error = LineTooLong;
        return QByteArray();
    }
    return result;
}

HttpRequest::HttpRequest() = default;

HttpRequest::HttpRequest(const QString &method, const QUrl &url)
    : m_method(method)
    , m_url(url)
{
}

void HttpRequest::addHeader(const QByteArray &name, const QByteArray &value)
{
    m_headers.append(qMakePair(name, value));
}

// Removes every header of that name regardless of case, then appends the new one at the end. The
// walk runs backwards so that removeAt leaves the unvisited indices valid.
void HttpRequest::setHeader(const QByteArray &name, const QByteArray &value)
{
    for (int i = m_headers.size() - 1; i >= 0; --i) {
        if (m_headers.at(i).first.compare(name, Qt::CaseInsensitive) == 0)
            m_headers.removeAt(i);
    }
    addHeader(name, value);
}

HttpResponse::HttpResponse() = default;

// Hands over the connection only once, together with the bytes already read past the headers.
// Those bytes are the start of the body and must be handled before reading from the stream. A
// second call, or a response that was not streamed, returns null.
QSharedPointer<SocketLike> HttpResponse::takeStream(QByteArray *rest)
{
    if (consumed || !stream) {
        qWarning() << "the stream is consumed. do you remember to set the streamResponse property of request to true?";
        return QSharedPointer<SocketLike>();
    }
    consumed = true;
    if (rest) {
        *rest = this->rest;
    } else if (!this->rest.isEmpty()) {
        qWarning() << "you should take care the left bytes after parsing header. please pass a non-null byte array to takeStream():"
                          << this->rest.size();
    }
    this->rest.clear();
    QSharedPointer<SocketLike> s = stream;
    stream.clear();
    return s;
}

HttpSessionPrivate::HttpSessionPrivate()
    : defaultUserAgent(QString::fromLatin1(DefaultUserAgent))
{
}

// Keys the idle pool by lower-case scheme and host plus the port, with 443 or 80 filled in, so an
// explicit default port and an omitted one share a key.
QString HttpSessionPrivate::poolKey(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return QStringLiteral("%1://%2:%3")
        .arg(scheme, url.host().toLower())
        .arg(url.port(scheme == QLatin1String("https") ? 443 : 80));
}

// Prefers the most recently returned idle connection of the same key and drops any that are no
// longer valid. It sets reused so that the caller knows a failure may only mean a stale
// connection. Otherwise it opens a new connection, with TLS for https; on failure it fills why and
// returns null.
QSharedPointer<SocketLike> HttpSessionPrivate::connectTo(const QUrl &url, bool *reused, QString *why)
{
    const QString key = poolKey(url);
    QList<QSharedPointer<SocketLike>> &idle = pool[key];
    while (!idle.isEmpty()) {
        QSharedPointer<SocketLike> stream = idle.takeLast();
        if (stream->isValid()) {
            *reused = true;
            return stream;
        }
    }
    *reused = false;
    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const quint16 port = static_cast<quint16>(url.port(secure ? 443 : 80));
    Socket::SocketError error = Socket::NoError;
    QSharedPointer<SocketLike> stream;
    if (secure) {
        // Connect first and handshake apart, so that a refused handshake
        // reaches the caller with its reason.
        Socket *raw = Socket::createConnection(url.host(), port, &error, dnsCache);
        if (raw) {
            QSharedPointer<SslSocket> s(new SslSocket(QSharedPointer<Socket>(raw), sslConfiguration));
            s->setTlsExtHostName(url.host());
            if (!s->handshake(false)) {
                *why = QStringLiteral("TLS handshake with %1:%2 failed: %3").arg(url.host()).arg(port).arg(s->errorString());
                return QSharedPointer<SocketLike>();
            }
            stream = asSocketLike(s);
        }
    } else {
        Socket *s = Socket::createConnection(url.host(), port, &error, dnsCache);
        if (s)
            stream = asSocketLike(s);
    }
    if (!stream)
        *why = QStringLiteral("can not connect to %1:%2 (error %3)").arg(url.host()).arg(port).arg(int(error));
    return stream;
}

void HttpSessionPrivate::putBack(const QUrl &url, QSharedPointer<SocketLike> stream)
{
    // Connections beyond the eighth idle one of a host are not kept.
    QList<QSharedPointer<SocketLike>> &idle = pool[poolKey(url)];
    // A handful per host is all a sequential client ever reuses.
    if (idle.size() < 8)
        idle.append(stream);
}

void HttpSessionPrivate::dropIdle(const QUrl &url)
{
    // The server closed one idle connection; the others of that host are
    // most likely gone the same way.
    for (const QSharedPointer<SocketLike> &s : pool.take(poolKey(url)))
        s->abort();
}

// Builds the request line and headers. Host, User-Agent, Content-Length and Connection are
// generated only when the request lacks them, and go before its own headers. Accept,
// Accept-Language, Accept-Encoding and, when cookies are managed, Cookie are added after them when
// missing. Host brackets an IPv6 literal and carries the port only when the URL names one.
// Content-Length is sent only for a non-empty body, and Connection only for HTTP/1.1, following
// keepAlive.
QByteArray HttpSessionPrivate::requestHead(const HttpRequest &request) const
{
    const QUrl url = request.url();
    HttpHeaders front;
    const bool http11 = request.version() == HttpVersion::Http1_1;
    if (!request.hasHeader("Host")) {
        QString host = url.host(QUrl::FullyEncoded);
        if (host.contains(QLatin1Char(':')))
            host = QLatin1Char('[') + host + QLatin1Char(']');
        if (url.port() != -1)
            host += QLatin1Char(':') + QString::number(url.port());
        front.append(qMakePair(QByteArray("Host"), host.toUtf8()));
    }
    if (!request.hasHeader("User-Agent")) {
        const QString agent = request.userAgent().isEmpty() ? defaultUserAgent : request.userAgent();
        front.append(qMakePair(QByteArray("User-Agent"), agent.toUtf8()));
    }
    if (!request.hasHeader("Content-Length") && request.body().size() > 0)
        front.append(qMakePair(QByteArray("Content-Length"), QByteArray::number(request.body().size())));
    if (http11 && !request.hasHeader("Connection"))
        front.append(qMakePair(QByteArray("Connection"), QByteArray(keepAlive ? "keep-alive" : "close")));
    HttpHeaders all = front + request.headers();
    if (!hasHttpHeader(all, "Accept"))
        all.append(qMakePair(QByteArray("Accept"), QByteArray("*/*")));
    if (!hasHttpHeader(all, "Accept-Language"))
        all.append(qMakePair(QByteArray("Accept-Language"), QByteArray("en-US,en;q=0.5")));
    if (!hasHttpHeader(all, "Accept-Encoding"))
        all.append(qMakePair(QByteArray("Accept-Encoding"), QByteArray("gzip, deflate")));
    if (managingCookies && !hasHttpHeader(all, "Cookie")) {
        QList<QByteArray> pairs;
        for (const HttpCookie &c : cookiesFor(url))
            pairs.append(c.name + '=' + c.value);
        if (!pairs.isEmpty())
            all.append(qMakePair(QByteArray("Cookie"), pairs.join("; ")));
    }

    // An empty path becomes "/", the encoded query follows a '?', and the method is upper-cased.
    QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty())
        path = "/";
    if (url.hasQuery())
        path += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray head = request.method().toUpper().toUtf8() + ' ' + path + ' '
        + (http11 ? "HTTP/1.1" : "HTTP/1.0") + "\r\n";
    for (const auto &h : all) {
        // A header that smuggles a line break would start a header (or a
        // request) of its own.
        if (h.first.contains('\r') || h.first.contains('\n') || h.second.contains('\r') || h.second.contains('\n'))
            continue;
        head += h.first + ": " + h.second + "\r\n";
    }
    head += "\r\n";
    return head;
}

// Reads the body by the response's framing, decodes it into response.body, and on failure sets
// response.error and returns false. Answers to HEAD, and 1xx, 204 and 304 answers, have no body.
// Transfer-Encoding takes precedence over Content-Length. With neither header the body runs until
// the server closes, so the connection cannot be reused. The request's maxBodySize bounds every
// path, the decompressed size included.
bool HttpSessionPrivate::readBody(HeaderSplitter &splitter, const HttpRequest &request, HttpResponse &response,
                                  bool *reusable)
{
    const qint64 maxSize = request.maxBodySize();
    HeaderSplitter::Error e = HeaderSplitter::NoError;
    auto fail = [&response](RequestError::Kind kind, const QString &why) {
        response.error.reset(new RequestError(kind, why));
        return false;
    };
    const int code = response.statusCode;
    if (request.method().compare(QLatin1String("HEAD"), Qt::CaseInsensitive) == 0 || (code >= 100 && code < 200)
        || code == 204 || code == 304)
        return true;

    const QByteArray transfer = lowerTrimmed(response.header("Transfer-Encoding"));
    const QByteArray lengthText = response.header("Content-Length");
    QByteArray raw;
    // Any value ending in chunked is framed as chunked; other values except identity are refused.
    if (!transfer.isEmpty() && transfer != "identity") {
        if (!transfer.endsWith("chunked"))
            return fail(RequestError::InvalidBody, QStringLiteral("unsupported transfer encoding"));
        for (;;) {
            QByteArray sizeLine = splitter.nextLine(&e);
            if (e != HeaderSplitter::NoError)
                return fail(RequestError::InvalidBody, QStringLiteral("truncated chunked body"));
            // Chunk extensions after ';' are dropped and the size is hex, so "1a;x=y" means 26
            // bytes. More than 15 hex digits is refused, which keeps the size within qint64.
            const int semicolon = sizeLine.indexOf(';');
            if (semicolon >= 0)
                sizeLine.truncate(semicolon);
            bool ok = false;
            const qint64 chunkSize = sizeLine.trimmed().toLongLong(&ok, 16);
            if (!ok || chunkSize < 0 || sizeLine.trimmed().size() > 15)
                return fail(RequestError::InvalidBody, QStringLiteral("invalid chunk size"));
            // A chunk of size zero is the last one.
            if (chunkSize == 0)
                break;
            // Checked before reading, so an oversized chunk fails without being buffered.
            if (raw.size() + chunkSize > maxSize)
                return fail(RequestError::BodyTooLarge, QStringLiteral("the body is too large"));
            raw += splitter.read(chunkSize, &e);
            if (e != HeaderSplitter::NoError)
                return fail(RequestError::InvalidBody, QStringLiteral("truncated chunked body"));
            // The data of each chunk must be followed by an empty line.
            const QByteArray end = splitter.nextLine(&e);
            if (e != HeaderSplitter::NoError || !end.isEmpty())
                return fail(RequestError::InvalidBody, QStringLiteral("invalid chunk end"));
        }
        // Trailers, bounded like headers.
        splitter.headers(HeaderSplitter::MaxHeaders, &e);
        if (e != HeaderSplitter::NoError)
            return fail(RequestError::InvalidBody, QStringLiteral("invalid trailer"));
    } else if (!lengthText.isEmpty()) {
        qint64 length = 0;
        if (!parseContentLength(lengthText, &length))
            return fail(RequestError::InvalidBody, QStringLiteral("invalid Content-Length"));
        // Checked before reading, so a declared length that is too large never allocates.
        if (length > maxSize)
            return fail(RequestError::BodyTooLarge, QStringLiteral("the body is too large"));
        raw = splitter.read(length, &e);
        if (e != HeaderSplitter::NoError)
            return fail(RequestError::InvalidBody, QStringLiteral("truncated body"));
    } else {
        *reusable = false;
        raw = splitter.readUntilClosed(maxSize, &e);
        if (e != HeaderSplitter::NoError)
            return fail(RequestError::BodyTooLarge, QStringLiteral("the body is too large"));
    }

    const QByteArray encoding = lowerTrimmed(response.header("Content-Encoding"));
    // deflate is read as zlib, which decompress retries as raw deflate, and gzip and x-gzip are
    // read as gzip. Any other encoding is stored as received.
    if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate") {
        bool ok = false;
        const QByteArray decoded = decompress(
            raw, encoding == "deflate" ? CompressionFormat::Zlib : CompressionFormat::Gzip, maxSize, &ok);
        if (!ok)
            return fail(RequestError::InvalidContentEncoding, QStringLiteral("can not decode the %1 body")
                                                                 .arg(QString::fromLatin1(encoding)));
        response.body = decoded;
    } else {
        response.body = raw;
    }
    return true;
}

// Runs one request on a pooled or a new connection and reads the status line and headers. It then
// either hands the connection to the response for streaming, or reads the body and decides whether
// the connection goes back to the pool. Failures are stored in response.error.
void HttpSessionPrivate::exchange(HttpRequest &request, HttpResponse &response)
{
    const QUrl url = request.url();
    const QByteArray head = requestHead(request);
    const QByteArray body = request.body();
    auto fail = [&response](RequestError::Kind kind, const QString &why) {
        response.error.reset(new RequestError(kind, why));
    };

    QSharedPointer<SocketLike> stream;
    QScopedPointer<HeaderSplitter> splitter;
    HeaderSplitter::Error e = HeaderSplitter::NoError;
    QByteArray statusLine;
    // A kept-alive connection may have been closed by the server while idle;
    // that shows only when we use it, and then a fresh connection is tried.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool reused = false;
        QString why;
        stream = connectTo(url, &reused, &why);
        if (!stream)
            return fail(RequestError::ConnectionError, why);
        if (debugLevel > 0)
            qDebug() << "sending" << head;
        if (stream->sendall(head) != head.size() || (!body.isEmpty() && stream->sendall(body) != body.size())) {
            stream->abort();
            // A failed send on a reused connection means it went stale. The host's idle
            // connections are dropped, so the second attempt opens a new connection.
            if (reused) {
                dropIdle(url);
                continue;
            }
            return fail(RequestError::ConnectionError, QStringLiteral("can not send the request"));
        }
        splitter.reset(new HeaderSplitter(stream));
        statusLine = splitter->nextLine(&e);
        // The same holds when a reused connection closes before sending a single byte. Bytes
        // already received mean a real response, so the request is not sent again.
        if (e == HeaderSplitter::ConnectionError && reused && splitter->buffered.isEmpty()) {
            stream->abort();
            dropIdle(url);
            continue;
        }
        break;
    }
    // Only a connection that closed without sending any byte of a response is a connection error
    // here; other read errors are reported as status line errors below.
    if (!splitter || (e == HeaderSplitter::ConnectionError && splitter->buffered.isEmpty()))
        return fail(RequestError::ConnectionError, QStringLiteral("the connection was closed before the response"));

    bool reusable = keepAlive;
    for (;;) {
        if (e == HeaderSplitter::LineTooLong)
            return fail(RequestError::LineTooLong, QStringLiteral("the status line is too long"));
        if (e != HeaderSplitter::NoError)
            return fail(RequestError::InvalidStatusLine, QStringLiteral("can not read the status line"));
        // The first word must be HTTP/1.0 or HTTP/1.1, and the second a three-digit code of at
        // least 100; the rest, possibly empty, is the reason phrase.
        const QList<QByteArray> parts = statusLine.simplified().split(' ');
        // A response may leave its reason phrase out ("HTTP/1.1 204 ").
        if (parts.size() < 2 || (parts.at(0) != "HTTP/1.0" && parts.at(0) != "HTTP/1.1"))
            return fail(RequestError::InvalidStatusLine, QStringLiteral("invalid status line"));
        bool ok = false;
        const int code = parts.at(1).toInt(&ok);
        if (!ok || parts.at(1).size() != 3 || code < 100)
            return fail(RequestError::InvalidStatusLine, QStringLiteral("invalid status code"));
        response.statusCode = code;
        response.statusText = QString::fromUtf8(parts.mid(2).join(' '));
        response.version = parts.at(0) == "HTTP/1.0" ? HttpVersion::Http1_0 : HttpVersion::Http1_1;
        response.headers = splitter->headers(HeaderSplitter::MaxHeaders, &e);
        if (e == HeaderSplitter::ExhaustedMaxLine)
            return fail(RequestError::TooManyHeaders, QStringLiteral("too many headers"));
        if (e == HeaderSplitter::LineTooLong)
            return fail(RequestError::LineTooLong, QStringLiteral("a header line is too long"));
        if (e != HeaderSplitter::NoError)
            return fail(RequestError::InvalidHeader, QStringLiteral("invalid header"));
        // Interim answers (100 Continue and the like) precede the real one.
        if (code >= 100 && code < 200 && code != 101) {
            // The headers of each interim answer are replaced by the next, so only the final
            // response's headers remain. 101 ends the loop instead, since the connection then
            // speaks another protocol.
            statusLine = splitter->nextLine(&e);
            continue;
        }
        break;
    }
    // Cookies are taken from the final headers before any body is read, so a streamed response
    // sets them too.
    if (managingCookies)
        storeCookies(url, response.headers);

    // A streamed response takes the connection and any bytes read past the headers; that
    // connection never goes back to the pool.
    if (request.streamResponse()) {
        response.stream = stream;
        response.rest = splitter->buffered;
        return;
    }
    if (!readBody(*splitter, request, response, &reusable)) {
        stream->abort();
        return;
    }
    // An HTTP/1.0 response keeps the connection only with an explicit keep-alive, and an HTTP/1.1
    // one unless it says close. An HTTP/1.0 request or a 101 never leaves it reusable.
    const QByteArray connection = lowerTrimmed(response.header("Connection"));
    if (response.version == HttpVersion::Http1_0)
        reusable = reusable && connection == "keep-alive";
    else
        reusable = reusable && connection != "close";
    if (request.version() == HttpVersion::Http1_0 || response.statusCode == 101)
        reusable = false;
    // Bytes past the body would be read as the next response.
    if (reusable && splitter->buffered.isEmpty())
        putBack(url, stream);
    else
        stream->close();
}

// Parses one Set-Cookie value against the URL it came from, and the first pair must have a
// non-empty name. The cookie defaults to host-only for the lower-case request host, with the path
// up to the last slash of the request path: /a/b/c gives /a/b, while /a or an empty path gives /.
// Attribute names ignore case, and attributes other than Domain, Path, Max-Age, Expires and Secure
// are skipped.
bool parseSetCookie(const QByteArray &value, const QUrl &url, HttpCookie *cookie)
{
    const QList<QByteArray> parts = value.split(';');
    const QByteArray first = parts.value(0);
    const int eq = first.indexOf('=');
    if (eq <= 0)
        return false;
    cookie->name = first.left(eq).trimmed();
    cookie->value = first.mid(eq + 1).trimmed();
    if (cookie->name.isEmpty())
        return false;
    const QString host = url.host().toLower();
    cookie->domain = host;
    cookie->hostOnly = true;
    QString path = url.path();
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    cookie->path = slash > 0 ? path.left(slash) : QStringLiteral("/");
    for (int i = 1; i < parts.size(); ++i) {
        const QByteArray attribute = parts.at(i).trimmed();
        const int aeq = attribute.indexOf('=');
        const QByteArray name = (aeq < 0 ? attribute : attribute.left(aeq)).trimmed().toLower();
        const QByteArray v = aeq < 0 ? QByteArray() : attribute.mid(aeq + 1).trimmed();
        if (name == "domain" && !v.isEmpty()) {
            // A leading dot is dropped before matching, and a failed match discards the whole
            // cookie, not only the attribute.
            QString domain = QString::fromLatin1(v).toLower();
            if (domain.startsWith(QLatin1Char('.')))
                domain = domain.mid(1);
            // A server sets cookies for itself and its parents, never for a
            // stranger.
            if (!domainMatches(host, domain))
                return false;
            cookie->domain = domain;
            cookie->hostOnly = false;
        } else if (name == "path" && v.startsWith('/')) {
            cookie->path = QString::fromUtf8(v);
        } else if (name == "max-age") {
            bool ok = false;
            const qint64 seconds = v.toLongLong(&ok);
            if (ok)
                cookie->expires = QDateTime::currentDateTimeUtc().addSecs(seconds);
        } else if (name == "expires" && !cookie->expires.isValid()) {
            // An unparsable date leaves expires invalid, which makes a session cookie.
            cookie->expires = fromHttpDate(v);
        } else if (name == "secure") {
            cookie->secure = true;
        }
    }
    return true;
}

// For each Set-Cookie header, any stored cookie with the same name, domain and path is removed
// first. The new one is added only if it has no expiry or one in the future, so an already expired
// cookie works as a deletion.
void HttpSessionPrivate::storeCookies(const QUrl &url, const HttpHeaders &headers)
{
    for (const auto &h : headers) {
        if (h.first.compare("Set-Cookie", Qt::CaseInsensitive) != 0)
            continue;
        HttpCookie cookie;
        if (!parseSetCookie(h.second, url, &cookie))
            continue;
        for (int i = cookieJar.size() - 1; i >= 0; --i) {
            const HttpCookie &old = cookieJar.at(i);
            if (old.name == cookie.name && old.domain == cookie.domain && old.path == cookie.path)
                cookieJar.removeAt(i);
        }
        if (!cookie.expires.isValid() || cookie.expires > QDateTime::currentDateTimeUtc())
            cookieJar.append(cookie);
    }
}

// Picks cookies for a URL in jar order. A cookie must be unexpired and, when secure, requested
// over https. A host-only cookie needs the exact host, any other the domain or one of its
// subdomains, and its path must match. An empty request path counts as /.
QList<HttpCookie> HttpSessionPrivate::cookiesFor(const QUrl &url) const
{
    QList<HttpCookie> result;
    const QString host = url.host().toLower();
    QString path = url.path();
    if (path.isEmpty())
        path = QStringLiteral("/");
    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const HttpCookie &c : cookieJar) {
        if (c.expires.isValid() && c.expires <= now)
            continue;
        if (c.secure && !secure)
            continue;
        if (c.hostOnly ? host != c.domain : !domainMatches(host, c.domain))
            continue;
        if (!pathMatches(path, c.path))
            continue;
        result.append(c);
    }
    return result;
}

HttpSession::HttpSession()
    : d_ptr(new HttpSessionPrivate)
{
}

// The session owns its private part and deletes it here; the idle connections held in its pool are
// released with it.
HttpSession::~HttpSession()
{
    delete d_ptr;
}

// Refuses any scheme other than http and https, and an empty method, before touching the network;
// response.url is set in every case. When a time-out is turned into a TimeoutError response, any
// stream already handed to the response is dropped.
HttpResponse HttpSession::send(HttpRequest &request)
{
    Q_D(HttpSession);
    HttpResponse response;
    response.url = request.url();
    const QString scheme = request.url().scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        response.error.reset(new RequestError(RequestError::InvalidScheme, QStringLiteral("invalid scheme")));
        return response;
    }
    if (request.method().isEmpty()) {
        response.error.reset(new RequestError(RequestError::InvalidMethod, QStringLiteral("invalid method")));
        return response;
    }
    Timeout timeout(request.timeout());
    try {
        d->exchange(request, response);
    } catch (TimeoutException &) {
        // A caller's own limit that runs out during the exchange is the
        // caller's, not this request's time-out.
        if (timeout.msecs <= 0 || timeout.timeoutId != 0)
            throw;
        response.error.reset(new RequestError(RequestError::TimeoutError, QStringLiteral("timeout")));
        response.stream.clear();
    }
    return response;
}

HttpResponse HttpSession::get(const QUrl &url)
{
    HttpRequest request(QStringLiteral("GET"), url);
    return send(request);
}

HttpResponse HttpSession::post(const QUrl &url, const QByteArray &body)
{
    HttpRequest request(QStringLiteral("POST"), url);
    request.setBody(body);
    return send(request);
}

QSharedPointer<SocketDnsCache> HttpSession::dnsCache() const { return d_func()->dnsCache; }
void HttpSession::setDnsCache(QSharedPointer<SocketDnsCache> dnsCache) { d_func()->dnsCache = dnsCache; }
SslConfiguration HttpSession::sslConfiguration() const { return d_func()->sslConfiguration; }
void HttpSession::setSslConfiguration(const SslConfiguration &config) { d_func()->sslConfiguration = config; }
QString HttpSession::defaultUserAgent() const { return d_func()->defaultUserAgent; }
void HttpSession::setDefaultUserAgent(const QString &userAgent) { d_func()->defaultUserAgent = userAgent; }
bool HttpSession::keepAlive() const { return d_func()->keepAlive; }
void HttpSession::setKeepAlive(bool keepAlive) { d_func()->keepAlive = keepAlive; }
bool HttpSession::managingCookies() const { return d_func()->managingCookies; }
void HttpSession::setManagingCookies(bool managingCookies) { d_func()->managingCookies = managingCookies; }
int HttpSession::debugLevel() const { return d_func()->debugLevel; }
void HttpSession::setDebugLevel(int level) { d_func()->debugLevel = level; }

// Gives the name and value of each cookie that would be sent to that URL, by the same rules
// requestHead uses.
QList<QPair<QByteArray, QByteArray>> HttpSession::cookies(const QUrl &url) const
{
    QList<QPair<QByteArray, QByteArray>> result;
    for (const HttpCookie &c : d_func()->cookiesFor(url))
        result.append(qMakePair(c.name, c.value));
    return result;
}

void HttpSession::clearCookies()
{
    d_func()->cookieJar.clear();
}

// Aborts and forgets every idle pooled connection. A stream already taken from a response is not
// in the pool and stays open.
void HttpSession::closeConnections()
{
    Q_D(HttpSession);
    for (auto &idle : d->pool) {
        for (const QSharedPointer<SocketLike> &s : idle)
            s->abort();
    }
    d->pool.clear();
}

} // namespace ovix
