#pragma once

#include "ovix/http.h"
#include "ovix/socket_server.h"

namespace ovix {

// Serves the HTTP requests of one connection: reads a request, calls the
// do<METHOD>() operation named by its method, answers, and reads the next
// request for as long as both sides keep the connection alive.
class BaseHttpRequestHandler : public BaseRequestHandler
{
public:
    enum KeepAliveState {
        Close = 0,
        KeepAlive = 1,
        TryToKeepAlive = 2,
    };

    BaseHttpRequestHandler();
    ~BaseHttpRequestHandler() override;

    QByteArray header(const QByteArray &name) const { return httpHeader(headers, name); }
    // The body announced by Content-Length, at most maxBodySize bytes; `ok`
    // is false for a larger or chunked body or a failed read.
    QByteArray readBody(bool *ok);
    // The request carries a body nobody has read yet.
    bool bodyPending() const { return bodyLeft != 0; }

    QString method;
    QString path;
    HttpVersion version = HttpVersion::Http1_1;
    HttpVersion serverVersion = HttpVersion::Http1_1;
    HttpHeaders headers;
    // Seconds one request may take, from its first byte (or from the end of
    // the previous one) to the end of the answer.
    float requestTimeout = 3600.0f;
    qint64 maxBodySize = 33554432;
    // Bytes received past the headers.
    QByteArray buf;
    QList<QByteArray> headerCache;
    KeepAliveState keepAliveState = TryToKeepAlive;

protected:
    void handle() override;
    virtual void handleOneRequest();
    virtual bool parseRequest();
    virtual void doMethod();
    virtual void doGET();
    virtual void doPOST();
    virtual void doPUT();
    virtual void doDELETE();
    virtual void doPATCH();
    virtual void doHEAD();
    virtual void doOPTIONS();
    virtual void doTRACE();
    virtual void doCONNECT();
    virtual bool sendError(HttpStatus status, const QString &message = QString());
    virtual bool sendResponse(HttpStatus status, const QString &message = QString());
    virtual QString errorMessage(HttpStatus code, const QString &shortMessage, const QString &longMessage);
    virtual QString errorMessageContentType();
    virtual QString serverName();
    virtual QString dateTimeString();
    virtual void logRequest(HttpStatus code, qint64 size);
    virtual void logError(HttpStatus code, const QString &shortMessage, const QString &longMessage);

    bool sendHeader(const QByteArray &name, const QByteArray &value);
    bool endHeader();

private:
    void queueStatusLine(HttpStatus status);
    bool sendUnsupported();

    qint64 bodyLeft = 0;
    int answeredStatus = 0;
    bool connectionHeaderSent = false;
};

// Adds serving the files of a directory to the base handler.
class StaticHttpRequestHandler : public BaseHttpRequestHandler
{
protected:
    // Answers with the file or directory `subPath` names under `dir`. Paths
    // are percent-decoded once and may not climb out of `dir`, neither by
    // ".." nor through symbolic links. False (with nothing sent) when there
    // is nothing to serve; the caller answers.
    bool serveStaticFiles(const QString &dir, const QString &subPath);
    virtual QByteArray contentTypeOf(const QString &filePath);
    virtual bool listDirectory(const QString &dirPath, const QString &displayPath);
};

// Serves the files under rootDir for GET and HEAD. Without a rootDir
// nothing is served.
class SimpleHttpRequestHandler : public StaticHttpRequestHandler
{
public:
    QString rootDir;

protected:
    void doGET() override;
    void doHEAD() override;
};

} // namespace ovix
