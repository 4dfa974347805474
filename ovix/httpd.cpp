// The per-connection HTTP server handler. Everything a client sends is
// bounded: the request line and each header line (HeaderSplitter), the
// number of headers, the body a handler reads, and the time one request may
// take, so a slow or endless client cannot hold the connection's coroutine
// past requestTimeout.
#include "ovix/httpd.h"
#include "ovix/eventloop.h"
#include "ovix/coroutine.h"

#include <QtCore/qdir.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qmimedatabase.h>
#include <QtCore/qregularexpression.h>

#include <cstdio>

namespace ovix {

namespace {

const char ErrorPage[] = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\"\n"
                         "        \"http://www.w3.org/TR/html4/strict.dtd\">\n"
                         "<html>\n"
                         "    <head>\n"
                         "        <meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\">\n"
                         "        <title>Error response</title>\n"
                         "    </head>\n"
                         "    <body>\n"
                         "        <h1>Error response</h1>\n"
                         "        <p>Error code: %1</p>\n"
                         "        <p>Message: %2.</p>\n"
                         "        <p>Error code explanation: %1 - %3.</p>\n"
                         "    </body>\n"
                         "</html>\n";

// Control characters from the request would reach the terminal verbatim.
QString printable(const QString &s)
{
    QString out;
    out.reserve(s.size());
    for (const QChar c : s) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QByteArray withoutLineBreaks(QByteArray s)
{
    s.replace('\r', ' ');
    s.replace('\n', ' ');
    return s;
}

bool parseLength(const QByteArray &text, qint64 *length)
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

} // namespace

BaseHttpRequestHandler::BaseHttpRequestHandler() = default;
BaseHttpRequestHandler::~BaseHttpRequestHandler() = default;

// Runs requests back to back on one connection. Each round starts at TryToKeepAlive, and only an
// answer that ended at KeepAlive lets the loop read another request. KeepAlive is set by
// endHeader() or by an explicit Connection: keep-alive header.
void BaseHttpRequestHandler::handle()
{
    do {
        keepAliveState = TryToKeepAlive;
        handleOneRequest();
    } while (keepAliveState == KeepAlive);
}

void BaseHttpRequestHandler::handleOneRequest()
{
    // The limit spans parsing, the method handler and the answer; a timeout while it is active
    // arrives as the TimeoutException caught below.
    Timeout timeout(requestTimeout);
    try {
        // A false return has either already sent an error answer or found the peer gone; either
        // way the connection ends.
        if (!parseRequest()) {
            keepAliveState = Close;
            return;
        }
        doMethod();
        // An unread body would be taken for the next request.
        if (bodyPending())
            keepAliveState = Close;
    } catch (TimeoutException &) {
        // Whoever runs the handler under a limit of its own gets it back.
        if (timeout.msecs <= 0 || timeout.timeoutId != 0)
            throw;
        // Only logged; no answer is written here, and the connection then closes.
        logError(HttpStatus::Gone, QStringLiteral("HTTP request handler is timeout."), QString());
        keepAliveState = Close;
    }
}

bool BaseHttpRequestHandler::parseRequest()
{
    // Nothing stays alive until the request says so; every parse error below
    // ends the connection.
    keepAliveState = Close;
    // Per-request state is reset so nothing from the previous request on this connection carries
    // over into this one.
    method.clear();
    path.clear();
    headers.clear();
    version = HttpVersion::Http1_1;
    bodyLeft = 0;

    // The splitter starts from the bytes that arrived after the previous request, where a
    // pipelined request may already be waiting. buf is emptied because those bytes now belong to
    // the splitter; it is refilled from the splitter once the headers are read.
    HeaderSplitter splitter(request, buf);
    buf.clear();
    HeaderSplitter::Error e = HeaderSplitter::NoError;
    QByteArray line = splitter.nextLine(&e);
    // Some clients put a CRLF after a request body; one such line is allowed.
    if (e == HeaderSplitter::NoError && line.isEmpty())
        line = splitter.nextLine(&e);
    // The peer closed or failed, so nothing is answered.
    if (e == HeaderSplitter::ConnectionError)
        return false;
    if (e == HeaderSplitter::LineTooLong) {
        sendError(HttpStatus::RequestUriTooLong, QStringLiteral("Request line too long"));
        return false;
    }
    if (e != HeaderSplitter::NoError) {
        sendError(HttpStatus::BadRequest, QStringLiteral("Bad request syntax (%1)").arg(QString::fromLatin1(line)));
        return false;
    }
    // A line of only spaces, or a second empty line, ends the connection without an answer.
    if (line.trimmed().isEmpty())
        return false;
    // simplified() collapses whitespace runs, so "GET  /a   HTTP/1.1" still gives three words. Two
    // words, as in "GET /", are read as an HTTP/1.0 request line.
    const QList<QByteArray> words = line.simplified().split(' ');
    if (words.size() == 3) {
        const QByteArray v = words.at(2);
        if (v != "HTTP/1.0" && v != "HTTP/1.1") {
            sendError(HttpStatus::BadRequest, QStringLiteral("Bad request version (%1").arg(QString::fromLatin1(v)));
            return false;
        }
        version = v == "HTTP/1.0" ? HttpVersion::Http1_0 : HttpVersion::Http1_1;
    } else if (words.size() == 2) {
        version = HttpVersion::Http1_0;
    } else {
        sendError(HttpStatus::BadRequest,
                  QStringLiteral("Bad request syntax (%1)").arg(QString::fromLatin1(line)));
        return false;
    }
    // Upper-cased so "get" dispatches as GET in doMethod().
    method = QString::fromLatin1(words.at(0)).toUpper();
    path = QString::fromLatin1(words.at(1));
    if (path.isEmpty()) {
        sendError(HttpStatus::BadRequest, QStringLiteral("Bad request path (%1)").arg(path));
        return false;
    }

    // Errors other than the two limits are answered as an invalid header.
    headers = splitter.headers(HeaderSplitter::MaxHeaders, &e);
    switch (e) {
    case HeaderSplitter::NoError:
        break;
    case HeaderSplitter::ConnectionError:
        return false;
    case HeaderSplitter::ExhaustedMaxLine:
        sendError(HttpStatus::RequestHeaderFieldsTooLarge, QStringLiteral("Too much headers"));
        return false;
    case HeaderSplitter::LineTooLong:
        sendError(HttpStatus::RequestHeaderFieldsTooLarge, QStringLiteral("Line too long"));
        return false;
    default:
        sendError(HttpStatus::BadRequest, QStringLiteral("Bad request invalid header"));
        return false;
    }
    // Bytes past the blank line are kept for readBody() or for the next parseRequest(). They may
    // be the start of the body or the next request.
    buf = splitter.buffered;

    // Any Transfer-Encoding, even next to a Content-Length, marks the body length as unknown (-1).
    // readBody() then refuses it and bodyPending() stays true, so the connection closes after the
    // answer.
    if (hasHttpHeader(headers, "Transfer-Encoding")) {
        bodyLeft = -1;
    } else if (hasHttpHeader(headers, "Content-Length")) {
        qint64 length = 0;
        if (!parseLength(header("Content-Length"), &length)) {
            sendError(HttpStatus::BadRequest, QStringLiteral("Bad request content length"));
            return false;
        }
        bodyLeft = length;
    }

    // Only an explicit "keep-alive" on an HTTP/1.1 request to an HTTP/1.1 server keeps the
    // connection. An HTTP/1.1 request with no Connection header closes it, and CONNECT always
    // does.
    const QByteArray connection = header("Connection").trimmed().toLower();
    if (connection == "close" || method == QLatin1String("CONNECT"))
        keepAliveState = Close;
    else if (connection == "keep-alive" && version == HttpVersion::Http1_1 && serverVersion == HttpVersion::Http1_1)
        keepAliveState = TryToKeepAlive;
    else
        keepAliveState = Close;
    return true;
}

// Reads exactly bodyLeft bytes, starting from buf. For Content-Length: 10 with 4 bytes already
// buffered, 6 more come from the socket, and any surplus stays in buf for the next request.
QByteArray BaseHttpRequestHandler::readBody(bool *ok)
{
    *ok = false;
    if (bodyLeft == 0) {
        *ok = true;
        return QByteArray();
    }
    // A chunked (-1) or oversized body is left unread with bodyLeft unchanged, which makes
    // handleOneRequest() close the connection.
    if (bodyLeft < 0 || bodyLeft > maxBodySize)
        return QByteArray();
    HeaderSplitter splitter(request, buf);
    HeaderSplitter::Error e = HeaderSplitter::NoError;
    const QByteArray body = splitter.read(bodyLeft, &e);
    buf = splitter.buffered;
    if (e != HeaderSplitter::NoError)
        return QByteArray();
    // Zero marks the body consumed, so bodyPending() turns false and the connection may stay
    // alive.
    bodyLeft = 0;
    *ok = true;
    return body;
}

// Names that match none of these get 501 through sendUnsupported(); subclasses override the
// do<METHOD>() operations.
void BaseHttpRequestHandler::doMethod()
{
    if (method == QLatin1String("GET"))
        doGET();
    else if (method == QLatin1String("POST"))
        doPOST();
    else if (method == QLatin1String("PUT"))
        doPUT();
    else if (method == QLatin1String("PATCH"))
        doPATCH();
    else if (method == QLatin1String("DELETE"))
        doDELETE();
    else if (method == QLatin1String("HEAD"))
        doHEAD();
    else if (method == QLatin1String("OPTIONS"))
        doOPTIONS();
    else if (method == QLatin1String("TRACE"))
        doTRACE();
    else if (method == QLatin1String("CONNECT"))
        doCONNECT();
    else
        sendUnsupported();
}

bool BaseHttpRequestHandler::sendUnsupported()
{
    return sendError(HttpStatus::NotImplemented, QStringLiteral("Unsupported method %1").arg(method));
}

void BaseHttpRequestHandler::doGET()
{
    // A fixed page: the base handler answers every GET with it, whatever the path.
    static const QByteArray page = "<!DOCTYPE html>\n<html><head><title>Ovix</title></head>"
                                   "<body><p>Ovix is serving.</p></body></html>\n";
    sendResponse(HttpStatus::OK);
    sendHeader("Content-Type", "text/html;charset=utf-8");
    sendHeader("Content-Length", QByteArray::number(page.size()));
    // The page is written only when the header went out in full.
    if (endHeader())
        request->sendall(page);
}

// Every method other than GET answers 501 unless a subclass overrides it.
void BaseHttpRequestHandler::doPOST() { sendUnsupported(); }
void BaseHttpRequestHandler::doPUT() { sendUnsupported(); }
void BaseHttpRequestHandler::doDELETE() { sendUnsupported(); }
void BaseHttpRequestHandler::doPATCH() { sendUnsupported(); }
void BaseHttpRequestHandler::doHEAD() { sendUnsupported(); }
void BaseHttpRequestHandler::doOPTIONS() { sendUnsupported(); }
void BaseHttpRequestHandler::doTRACE() { sendUnsupported(); }
void BaseHttpRequestHandler::doCONNECT() { sendUnsupported(); }

void BaseHttpRequestHandler::queueStatusLine(HttpStatus status)
{
    // The status line says HTTP/1.0 when either the request or the server is 1.0.
    const bool old = version == HttpVersion::Http1_0 || serverVersion == HttpVersion::Http1_0;
    answeredStatus = static_cast<int>(status);
    // Reset for each answer so endHeader() knows whether the handler chose its own Connection
    // header.
    connectionHeaderSent = false;
    // A 404 to an HTTP/1.1 request queues "HTTP/1.1 404 " followed by the reason phrase from
    // toMessage(). Nothing is sent until endHeader().
    headerCache.append(QStringLiteral("%1 %2 %3\r\n")
                           .arg(QLatin1String(old ? "HTTP/1.0" : "HTTP/1.1"))
                           .arg(answeredStatus)
                           .arg(toMessage(status).first)
                           .toLatin1());
    // Goes through sendHeader() so these values get the same line-break filtering as any other
    // header.
    sendHeader("Server", serverName().toUtf8());
    sendHeader("Date", dateTimeString().toUtf8());
}

bool BaseHttpRequestHandler::sendResponse(HttpStatus status, const QString &message)
{
    Q_UNUSED(message);
    // The size is logged as 0 because the body length is not known at this point.
    logRequest(status, 0);
    queueStatusLine(status);
    return true;
}

bool BaseHttpRequestHandler::sendHeader(const QByteArray &name, const QByteArray &value)
{
    // A value built from the request must not end the header early.
    const QByteArray n = withoutLineBreaks(name);
    const QByteArray v = withoutLineBreaks(value);
    headerCache.append(n + ": " + v + "\r\n");
    // Announcing a chunked answer sets Close, so the loop in handle() ends after this request.
    if (n.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
        if (v.trimmed().toLower() == "chunked")
            keepAliveState = Close;
    } else if (n.compare("Connection", Qt::CaseInsensitive) == 0) {
        // An explicit Connection header decides on its own. "keep-alive" holds only when the
        // request allowed it, meaning the state was not already Close; any other value closes.
        connectionHeaderSent = true;
        if (v.trimmed().toLower() == "keep-alive" && keepAliveState != Close)
            keepAliveState = KeepAlive;
        else
            keepAliveState = Close;
    }
    return true;
}

bool BaseHttpRequestHandler::endHeader()
{
    // A body the handler left unread would be parsed as the next request, so keep-alive is
    // withdrawn before the header goes out.
    if (keepAliveState == TryToKeepAlive && bodyPending())
        keepAliveState = Close;
    // Reaching here at TryToKeepAlive means neither side objected; advertising keep-alive turns
    // the state into KeepAlive, which lets handle() loop.
    if (keepAliveState == TryToKeepAlive) {
        headerCache.append("Connection: keep-alive\r\n");
        keepAliveState = KeepAlive;
    } else if (keepAliveState == Close && !connectionHeaderSent && version == HttpVersion::Http1_1
               && answeredStatus != static_cast<int>(HttpStatus::SwitchingProtocols)) {
        // An HTTP/1.1 client assumes the connection stays unless told.
        headerCache.append("Connection: close\r\n");
    }
    headerCache.append("\r\n");
    // join() with no separator concatenates the queued lines, each already ending in CRLF. The
    // result is true only when every byte was sent.
    const QByteArray data = headerCache.join();
    headerCache.clear();
    return request->sendall(data) == data.size();
}

bool BaseHttpRequestHandler::sendError(HttpStatus status, const QString &message)
{
    // The caller's message replaces only the explanation; the reason phrase stays the one from
    // toMessage().
    QPair<QString, QString> texts = toMessage(status);
    if (!message.isEmpty())
        texts.second = message;
    logError(status, texts.first, texts.second);
    queueStatusLine(status);
    const int code = static_cast<int>(status);
    QByteArray page;
    // Informational codes and 204, 205 and 304 get neither a body nor a Content-Length; all other
    // codes carry the HTML page.
    if (code >= 200 && code != 204 && code != 205 && code != 304) {
        page = errorMessage(status, texts.first, texts.second).toUtf8();
        sendHeader("Content-Length", QByteArray::number(page.size()));
        sendHeader("Content-Type", errorMessageContentType().toUtf8());
    }
    bool ok = endHeader();
    // For HEAD the header still announces the page's length, but the page itself is not written.
    if (ok && !page.isEmpty() && method != QLatin1String("HEAD"))
        ok = request->sendall(page) == page.size();
    return ok;
}

QString BaseHttpRequestHandler::errorMessage(HttpStatus code, const QString &shortMessage, const QString &longMessage)
{
    // The texts may quote the request; the page must not run it as markup.
    return QString::fromLatin1(ErrorPage)
        .arg(static_cast<int>(code))
        .arg(shortMessage.toHtmlEscaped(), longMessage.toHtmlEscaped());
}

QString BaseHttpRequestHandler::errorMessageContentType()
{
    return QStringLiteral("text/html;charset=utf-8");
}

QString BaseHttpRequestHandler::serverName()
{
    return QStringLiteral("Ovix");
}

QString BaseHttpRequestHandler::dateTimeString()
{
    // Taken in UTC so that toHttpDate() can label it GMT.
    return toHttpDate(QDateTime::currentDateTimeUtc());
}

void BaseHttpRequestHandler::logRequest(HttpStatus code, qint64 size)
{
    // When request is null, the peer field is left blank.
    const QString peer = request ? request->peerAddress().toString() : QString();
    // Method and path come from the client and pass through printable() before reaching stdout.
    const QString what = QStringLiteral("%1 %2 %3 %4").arg(printable(method), printable(path)).arg(int(code)).arg(size);
    const QString line = QStringLiteral("%1 -- %2 %3")
                             .arg(peer, QDateTime::currentDateTime().toString(Qt::ISODate), what);
    fprintf(stdout, "%s\n", line.toUtf8().constData());
    fflush(stdout);
}

// Same line format as logRequest(), with the short message in place of the size.
void BaseHttpRequestHandler::logError(HttpStatus code, const QString &shortMessage, const QString &longMessage)
{
    Q_UNUSED(longMessage);
    const QString peer = request ? request->peerAddress().toString() : QString();
    const QString what =
        QStringLiteral("%1 %2 %3 %4").arg(printable(method), printable(path)).arg(int(code)).arg(printable(shortMessage));
    const QString line = QStringLiteral("%1 -- %2 %3")
                             .arg(peer, QDateTime::currentDateTime().toString(Qt::ISODate), what);
    fprintf(stdout, "%s\n", line.toUtf8().constData());
    fflush(stdout);
}

bool StaticHttpRequestHandler::serveStaticFiles(const QString &dir, const QString &subPath)
{
    if (dir.isEmpty())
        return false;
    QString p = subPath;
    // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the file name.
    const int cut = p.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (cut >= 0)
        p.truncate(cut);
    // Decoded only once: "%252e%252e" becomes the literal name "%2e%2e", not "..".
    const QByteArray decoded = QByteArray::fromPercentEncoding(p.toUtf8());
    if (decoded.contains('\0'))
        return false;
    QStringList segments;
    // Empty segments from "//" are skipped and "." is dropped; ".." is rejected outright rather
    // than resolved.
    for (const QString &segment : QString::fromUtf8(decoded).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String(".."))
            return false;
        segments.append(segment);
    }
    // Empty when the directory does not exist; otherwise the resolved root that the target must
    // stay under.
    const QString root = QFileInfo(dir).canonicalFilePath();
    if (root.isEmpty())
        return false;
    const QFileInfo target(root + QLatin1Char('/') + segments.join(QLatin1Char('/')));
    // Empty when the target does not exist, which is the usual way to a 404.
    const QString real = target.canonicalFilePath();
    // canonicalFilePath() resolves symbolic links, so a link out of the root
    // lands outside it here.
    if (real.isEmpty() || (real != root && !real.startsWith(root + QLatin1Char('/'))))
        return false;

    if (QFileInfo(real).isDir()) {
        // "/docs" is redirected to "/docs/" so relative links in a listing or index resolve inside
        // the directory. The Location keeps the still-encoded path.
        if (!p.endsWith(QLatin1Char('/'))) {
            sendResponse(HttpStatus::MovedPermanently);
            sendHeader("Location", p.toUtf8() + '/');
            sendHeader("Content-Length", "0");
            return endHeader();
        }
        const QFileInfo index(real + QStringLiteral("/index.html"));
        if (!index.isFile())
            return listDirectory(real, QString::fromUtf8(decoded));
        // Re-enters with the index path, so the index passes the same checks, including the link
        // check.
        return serveStaticFiles(dir, p + QStringLiteral("index.html"));
    }

    QSharedPointer<QFile> file(new QFile(real));
    if (!file->open(QIODevice::ReadOnly))
        return false;
    // Content-Length is the file size taken right after opening.
    const qint64 size = file->size();
    sendResponse(HttpStatus::OK);
    sendHeader("Content-Type", contentTypeOf(real));
    sendHeader("Content-Length", QByteArray::number(size));
    sendHeader("Last-Modified", toHttpDate(QFileInfo(real).lastModified()).toLatin1());
    // After a failed header write, true is still returned, so doGET() and doHEAD() do not send a
    // 404 on top of it.
    if (!endHeader() || method == QLatin1String("HEAD"))
        return true;
    // When fewer bytes go out than were announced, the client cannot find where the next answer
    // starts, so the connection is closed.
    if (!sendfile(FileLike::rawFile(file), request, size))
        keepAliveState = Close;
    return true;
}

QByteArray StaticHttpRequestHandler::contentTypeOf(const QString &filePath)
{
    static const QMimeDatabase db;
    // The type is chosen by extension only; the file content is not read. A name starting with
    // "text/" gains ";charset=utf-8", as in "text/plain;charset=utf-8".
    const QMimeType type = db.mimeTypeForFile(filePath, QMimeDatabase::MatchExtension);
    QByteArray name = type.isValid() ? type.name().toLatin1() : QByteArray("application/octet-stream");
    if (name.startsWith("text/"))
        name += ";charset=utf-8";
    return name;
}

bool StaticHttpRequestHandler::listDirectory(const QString &dirPath, const QString &displayPath)
{
    QDir d(dirPath);
    // Directories come first, each group ordered by name; "." and ".." are left out.
    const QFileInfoList entries = d.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::DirsFirst);
    const QString title = QStringLiteral("Directory listing for %1").arg(displayPath.toHtmlEscaped());
    QString html = QStringLiteral("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>%1</title>\n"
                                  "</head>\n<body>\n<h1>%1</h1>\n<hr>\n<ul>\n")
                       .arg(title);
    for (const QFileInfo &entry : entries) {
        QString name = entry.fileName();
        if (entry.isDir())
            name += QLatin1Char('/');
        // Directory names carry a trailing "/" so their links skip the redirect. The href is
        // percent-encoded with "/" kept, and the label is HTML-escaped.
        const QString href = QString::fromLatin1(QUrl::toPercentEncoding(name, "/"));
        html += QStringLiteral("<li><a href=\"%1\">%2</a></li>\n").arg(href, name.toHtmlEscaped());
    }
    html += QStringLiteral("</ul>\n<hr>\n</body>\n</html>\n");
    const QByteArray page = html.toUtf8();
    sendResponse(HttpStatus::OK);
    sendHeader("Content-Type", "text/html;charset=utf-8");
    sendHeader("Content-Length", QByteArray::number(page.size()));
    if (endHeader() && method != QLatin1String("HEAD"))
        request->sendall(page);
    return true;
}

void SimpleHttpRequestHandler::doGET()
{
    // Any false from serveStaticFiles() becomes a 404, whether from no rootDir, a ".." path, or a
    // missing or unreadable file. An escape attempt therefore looks like a missing file.
    if (!serveStaticFiles(rootDir, path))
        sendError(HttpStatus::NotFound);
}

void SimpleHttpRequestHandler::doHEAD()
{
    // Same as doGET(); serveStaticFiles() itself skips the body for HEAD.
    if (!serveStaticFiles(rootDir, path))
        sendError(HttpStatus::NotFound);
}

} // namespace ovix
