#pragma once

#include <QtCore/qdatetime.h>
#include <QtCore/qpair.h>
#include <QtCore/qurl.h>
#include "ovix/socket_utils.h"
#include "ovix/ssl.h"

namespace ovix {

typedef QList<QPair<QByteArray, QByteArray>> HttpHeaders;

// The value of the first header named `name` (any case); empty when absent.
QByteArray httpHeader(const HttpHeaders &headers, const QByteArray &name);
bool hasHttpHeader(const HttpHeaders &headers, const QByteArray &name);

enum class HttpVersion {
    Http1_0,
    Http1_1,
};

enum class HttpStatus : int {
    Continue = 100,
    SwitchingProtocols = 101,
    Processing = 102,
    OK = 200,
    Created = 201,
    Accepted = 202,
    NonAuthoritativeInformation = 203,
    NoContent = 204,
    ResetContent = 205,
    PartialContent = 206,
    MultiStatus = 207,
    AlreadyReported = 208,
    IMUsed = 226,
    MultipleChoices = 300,
    MovedPermanently = 301,
    Found = 302,
    SeeOther = 303,
    NotModified = 304,
    UseProxy = 305,
    TemporaryRedirect = 307,
    PermanentRedirect = 308,
    BadRequest = 400,
    Unauthorized = 401,
    PaymentRequired = 402,
    Forbidden = 403,
    NotFound = 404,
    MethodNotAllowed = 405,
    NotAcceptable = 406,
    ProxyAuthenticationRequired = 407,
    RequestTimeout = 408,
    Conflict = 409,
    Gone = 410,
    LengthRequired = 411,
    PreconditionFailed = 412,
    RequestEntityTooLarge = 413,
    RequestUriTooLong = 414,
    UnsupportedMediaType = 415,
    RequestedRangeNotSatisfiable = 416,
    ExpectationFailed = 417,
    ImATeapot = 418,
    UnprocessableEntity = 422,
    Locked = 423,
    FailedDependency = 424,
    UpgradeRequired = 426,
    PreconditionRequired = 428,
    TooManyRequests = 429,
    RequestHeaderFieldsTooLarge = 431,
    InternalServerError = 500,
    NotImplemented = 501,
    BadGateway = 502,
    ServiceUnavailable = 503,
    GatewayTimeout = 504,
    HttpVersionNotSupported = 505,
    VariantAlsoNegotiates = 506,
    InsufficientStorage = 507,
    LoopDetected = 508,
    NotExtended = 510,
    NetworkAuthenticationRequired = 511,
};

// The reason phrase and a one-line explanation of a status code; "???" for
// both when the code is unknown.
QPair<QString, QString> toMessage(HttpStatus code);
inline QPair<QString, QString> toMessage(int code)
{
    return toMessage(static_cast<HttpStatus>(code));
}

// Splits what a peer sends into lines and header fields, pulling from the
// stream in chunks of 1024 bytes. A line ends at LF and may carry one CR
// right before it; lines are bounded, and so is the number of headers.
class HeaderSplitter
{
public:
    enum Error {
        NoError,
        EncodingError,    // a CR anywhere but right before the LF
        ExhaustedMaxLine, // more header lines than allowed
        ConnectionError,  // the stream ended or failed before the line did
        LineTooLong,
        InvalidHeader,    // a header line without ":" or without a name
    };
    static constexpr int MaxLineLength = 65536;
    static constexpr int MaxHeaders = 64;

    explicit HeaderSplitter(QSharedPointer<SocketLike> connection, const QByteArray &buffered = QByteArray());

    QByteArray nextLine(Error *error);
    // An empty name (with NoError) is the empty line that ends the headers.
    QPair<QByteArray, QByteArray> nextHeader(Error *error);
    HttpHeaders headers(int maxHeaders, Error *error);

    // Exactly `size` bytes: the buffered ones first, then from the stream.
    QByteArray read(qint64 size, Error *error);
    // Everything until the stream ends; LineTooLong once more than maxSize
    // bytes came.
    QByteArray readUntilClosed(qint64 maxSize, Error *error);

    QSharedPointer<SocketLike> connection;
    // Bytes received and not handed out yet.
    QByteArray buffered;
};

class HttpRequest
{
public:
    HttpRequest();
    HttpRequest(const QString &method, const QUrl &url);

    QString method() const { return m_method; }
    void setMethod(const QString &method) { m_method = method; }
    QUrl url() const { return m_url; }
    void setUrl(const QUrl &url) { m_url = url; }

    HttpHeaders headers() const { return m_headers; }
    void addHeader(const QByteArray &name, const QByteArray &value);
    // Replaces every header of that name.
    void setHeader(const QByteArray &name, const QByteArray &value);
    QByteArray header(const QByteArray &name) const { return httpHeader(m_headers, name); }
    bool hasHeader(const QByteArray &name) const { return hasHttpHeader(m_headers, name); }

    QByteArray body() const { return m_body; }
    void setBody(const QByteArray &body) { m_body = body; }
    // Empty means the session's default.
    QString userAgent() const { return m_userAgent; }
    void setUserAgent(const QString &userAgent) { m_userAgent = userAgent; }
    HttpVersion version() const { return m_version; }
    void setVersion(HttpVersion version) { m_version = version; }

    // The response body is not read; the caller takes the connection with
    // HttpResponse::takeStream().
    bool streamResponse() const { return m_streamResponse; }
    void setStreamResponse(bool streamResponse) { m_streamResponse = streamResponse; }
    // Seconds for the whole exchange, from connecting to the end of the body
    // (to the end of the headers with streamResponse); 0 waits forever.
    float timeout() const { return m_timeout; }
    void setTimeout(float seconds) { m_timeout = seconds; }
    // A larger body, before or after decompression, fails the request.
    qint64 maxBodySize() const { return m_maxBodySize; }
    void setMaxBodySize(qint64 size) { m_maxBodySize = size; }

private:
    QString m_method;
    QUrl m_url;
    HttpHeaders m_headers;
    QByteArray m_body;
    QString m_userAgent;
    HttpVersion m_version = HttpVersion::Http1_1;
    bool m_streamResponse = false;
    float m_timeout = 60.0f;
    qint64 m_maxBodySize = 33554432;
};

class RequestError
{
public:
    enum Kind {
        InvalidScheme,
        InvalidMethod,
        ConnectionError,
        TimeoutError,
        InvalidStatusLine,
        InvalidHeader,
        TooManyHeaders,
        LineTooLong,
        InvalidBody,
        BodyTooLarge,
        InvalidContentEncoding,
    };
    RequestError(Kind kind, const QString &message)
        : kind(kind)
        , message(message)
    {
    }
    Kind kind;
    QString message;
};

class HttpResponse
{
public:
    HttpResponse();

    bool isOk() const { return !error && statusCode < 400; }
    QByteArray header(const QByteArray &name) const { return httpHeader(headers, name); }
    bool hasHeader(const QByteArray &name) const { return hasHttpHeader(headers, name); }
    QString text() const { return QString::fromUtf8(body); }

    // The connection of a streamResponse request, with the bytes already read
    // past the headers moved into `rest`. Null the second time.
    QSharedPointer<SocketLike> takeStream(QByteArray *rest);

    QUrl url;
    int statusCode = 0;
    QString statusText;
    HttpHeaders headers;
    HttpVersion version = HttpVersion::Http1_1;
    QByteArray body;
    // Null when the exchange succeeded.
    QSharedPointer<RequestError> error;

private:
    QSharedPointer<SocketLike> stream;
    QByteArray rest;
    bool consumed = false;
    friend class HttpSessionPrivate;
    friend class HttpSession;
};

class HttpSessionPrivate;
// An HTTP/1.x client: keeps connections alive per host for reuse, manages
// cookies, and decodes gzip and deflate bodies.
class HttpSession
{
public:
    HttpSession();
    ~HttpSession();

    HttpResponse send(HttpRequest &request);
    HttpResponse get(const QUrl &url);
    HttpResponse post(const QUrl &url, const QByteArray &body);

    QSharedPointer<SocketDnsCache> dnsCache() const;
    void setDnsCache(QSharedPointer<SocketDnsCache> dnsCache);
    SslConfiguration sslConfiguration() const;
    void setSslConfiguration(const SslConfiguration &config);
    QString defaultUserAgent() const;
    void setDefaultUserAgent(const QString &userAgent);
    bool keepAlive() const;
    void setKeepAlive(bool keepAlive);
    bool managingCookies() const;
    void setManagingCookies(bool managingCookies);
    int debugLevel() const;
    void setDebugLevel(int level);

    // "name=value" pairs this session would send to `url`.
    QList<QPair<QByteArray, QByteArray>> cookies(const QUrl &url) const;
    void clearCookies();
    // Drops every kept-alive connection.
    void closeConnections();

private:
    HttpSessionPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(HttpSession)
    Q_DISABLE_COPY(HttpSession)
};

// "ddd, dd MMM yyyy hh:mm:ss 'GMT'" in the C locale, the form HTTP dates take.
QString toHttpDate(const QDateTime &dt);
QDateTime fromHttpDate(const QByteArray &text);

} // namespace ovix
