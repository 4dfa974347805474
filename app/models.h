#pragma once

#include <QtCore/qabstractitemmodel.h>
#include <QtCore/qbytearray.h>
#include <QtCore/qdatetime.h>
#include <QtCore/qlist.h>
#include <QtCore/qmetatype.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qstringlist.h>
#include <QtCore/qvariant.h>

// The three kinds of item. Copies live in every unit that includes this.
static const QString TextType = QStringLiteral("text/plain");
static const QString BinaryType = QStringLiteral("application/octet-stream");
static const QString ImageType = QStringLiteral("image/png");

// Makes the program's images reachable under ":/images/". The resource file
// sits in a static library, so nothing pulls it in unless asked; safe to call
// any number of times.
void initVelmorResources();

// One clipboard item: a text, an image (PNG bytes) or a set of files and
// folders, stamped once where it was produced. The stamp identifies the item
// on every machine.
class CopyPaste
{
public:
    enum Direction : qint32 {
        Incoming = 0,
        Outgoing = 1,
    };

    CopyPaste();

    bool isText() const { return mimeType == TextType; }
    bool isImage() const { return mimeType == ImageType; }
    bool isFile() const { return mimeType == BinaryType; }

    QVariantMap saveState() const;
    bool restoreState(const QVariantMap &state);
    static QString velrpcKey();

    Direction direction;
    QDateTime timestamp;
    QString mimeType;
    QString text;
    QByteArray image;
    QStringList files;
    // The user asked for this send; the peer's automatic filters let it pass.
    bool forced;
};

Q_DECLARE_METATYPE(CopyPaste)
Q_DECLARE_METATYPE(QSharedPointer<CopyPaste>)

// The history shown in the main window, newest first. It never trims itself:
// items stay until the user removes them or the program ends.
class CopyPasteModel : public QAbstractListModel
{
    Q_OBJECT
public:
    CopyPasteModel();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    QModelIndex addCopyPaste(const CopyPaste &item);
    CopyPaste copyPasteAt(const QModelIndex &index) const;
    bool removeCopyPaste(const QModelIndex &index);
    void clearAll();

private:
    QList<CopyPaste> items;
};
