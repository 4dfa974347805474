/*
 * Holds BytesIO's buffer, position and ownership flag; an owned buffer is deleted along with this
 * object.
 */
#pragma once

#include <QtCore/QLoggingCategory>
#include "ovix/io_utils.h"

namespace ovix {

Q_DECLARE_LOGGING_CATEGORY(logIoUtils)

class BytesIOPrivate
{
public:
    BytesIOPrivate(QByteArray *buffer, qint32 pos, bool owned)
        : buffer(buffer), pos(pos), owned(owned)
    {
    }
    ~BytesIOPrivate()
    {
        if (owned)
            delete buffer;
    }

    QByteArray *buffer;
    qint32 pos;
    bool owned;
};

} // namespace ovix
