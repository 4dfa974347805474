#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QScopedPointer>
#include <QtCore/QSharedPointer>

namespace ovix {

// The smallest byte stream: files, memory buffers and every socket-like
// stream offer it.
class FileLike
{
public:
    virtual ~FileLike();
    virtual qint32 read(char *data, qint32 size) = 0;
    virtual qint32 write(const char *data, qint32 size) = 0;
    virtual void close() = 0;
    virtual qint64 size() = 0;
    virtual QByteArray readall(bool *ok);

    QByteArray read(qint32 size);
    qint32 write(const QByteArray &data);

    static QSharedPointer<FileLike> rawFile(QSharedPointer<QFile> f);
    static QSharedPointer<FileLike> bytes(const QByteArray &data);
    static QSharedPointer<FileLike> bytes(QByteArray *data);
};

class RawFile : public FileLike
{
public:
    explicit RawFile(QSharedPointer<QFile> f);
    qint32 read(char *data, qint32 size) override;
    qint32 write(const char *data, qint32 size) override;
    void close() override;
    qint64 size() override;

    using FileLike::read;
    using FileLike::write;

private:
    QSharedPointer<QFile> f;
};

class BytesIOPrivate;
class BytesIO : public FileLike
{
public:
    explicit BytesIO(const QByteArray &buf, qint32 pos = 0);
    explicit BytesIO(QByteArray *buf, qint32 pos = 0);
    BytesIO();
    ~BytesIO() override;

    qint32 read(char *data, qint32 size) override;
    qint32 write(const char *data, qint32 size) override;
    void close() override;
    qint64 size() override;
    QByteArray readall(bool *ok) override;

    using FileLike::read;
    using FileLike::write;

    QByteArray data();

private:
    BytesIOPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(BytesIO)
    Q_DISABLE_COPY(BytesIO)
};

// Copies `bytesToCopy` bytes (everything when negative) from one stream to
// another; false when a read or write fails or the input ends short.
bool sendfile(QSharedPointer<FileLike> inputFile, QSharedPointer<FileLike> outputFile, qint64 bytesToCopy = -1,
              int suitableBlockSize = 1024 * 8);

} // namespace ovix
