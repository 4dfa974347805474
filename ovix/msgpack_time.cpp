#include <QtCore/qdatetime.h>
#include <cstring>
#include <ctime>
#include "ovix/msgpack_p.h"

namespace ovix {

using namespace MsgPackInternal;

namespace {

// Qt converts a local QDateTime to and from an instant with mktime() and
// tzset(), which reload the zone every time (with TZ unset, glibc stats
// /etc/localtime on each call): several times what the rest of a packet
// costs. So the stream remembers, per thread, a few spans of instants around
// recent conversions over which the zone's offset and daylight-saving flag
// were seen not to change (the same at both ends and in the middle; no zone
// moves its clocks twice within six hours), and converts inside them by
// arithmetic. Several, because one conversation carries times far apart:
// each side's own items, file times of any age. Outside them, Qt converts and
// the oldest span makes room for one measured around that time.
struct ZoneSpan
{
    qint64 fromMSecs = 0;
    qint64 toMSecs = -1;
    qint64 offsetMSecs = 0;
    bool daylight = false;
    // What tzset() last loaded, so that a change of zone (a new TZ, or a
    // new /etc/localtime once Qt or anyone has called tzset() again) drops
    // the span at once.
    long zoneTimezone = 0;
    int zoneDaylight = 0;
    const char *zoneNames[2] = { nullptr, nullptr };
    char zoneNameText[2][8] = { {}, {} };
};

const int SpanCount = 4;
thread_local ZoneSpan zoneSpans[SpanCount];
thread_local int nextSpan = 0;

const qint64 SpanHalfWidth = 3 * 3600 * 1000;
// 1900-01-01 to 9999-12-31: plenty for clocks, and far from overflow.
const qint64 EarliestMSecs = -2208988800000LL;
const qint64 LatestMSecs = 253402300799999LL;

bool zoneAt(qint64 msecs, qint64 *offsetMSecs, bool *daylight)
{
    const time_t t = time_t(floorDiv(msecs, 1000));
    struct tm tm;
    if (!localtime_r(&t, &tm) || tm.tm_isdst < 0)
        return false;
    *offsetMSecs = qint64(tm.tm_gmtoff) * 1000;
    *daylight = tm.tm_isdst > 0;
    return true;
}

bool sameZone(const ZoneSpan &span)
{
    if (span.zoneTimezone != ::timezone || span.zoneDaylight != ::daylight)
        return false;
    for (int i = 0; i < 2; ++i) {
        if (span.zoneNames[i] != ::tzname[i] || !::tzname[i]
            || strncmp(span.zoneNameText[i], ::tzname[i], sizeof(span.zoneNameText[i]) - 1) != 0)
            return false;
    }
    return true;
}

void measureSpan(qint64 msecs)
{
    ZoneSpan &span = zoneSpans[nextSpan];
    nextSpan = (nextSpan + 1) % SpanCount;
    span.toMSecs = span.fromMSecs - 1;
    if (msecs < EarliestMSecs + SpanHalfWidth || msecs > LatestMSecs - SpanHalfWidth)
        return;
    qint64 offset, before, after;
    bool daylight, daylightBefore, daylightAfter;
    if (!zoneAt(msecs, &offset, &daylight) || !zoneAt(msecs - SpanHalfWidth, &before, &daylightBefore)
        || !zoneAt(msecs + SpanHalfWidth, &after, &daylightAfter))
        return;
    if (before != offset || after != offset || daylightBefore != daylight || daylightAfter != daylight)
        return;
    span.zoneTimezone = ::timezone;
    span.zoneDaylight = ::daylight;
    for (int i = 0; i < 2; ++i) {
        if (!::tzname[i])
            return;
        span.zoneNames[i] = ::tzname[i];
        qstrncpy(span.zoneNameText[i], ::tzname[i], sizeof(span.zoneNameText[i]));
    }
    span.fromMSecs = msecs - SpanHalfWidth;
    span.toMSecs = msecs + SpanHalfWidth;
    span.offsetMSecs = offset;
    span.daylight = daylight;
}

inline bool inSpan(const ZoneSpan &span, qint64 msecs)
{
    return msecs >= span.fromMSecs && msecs <= span.toMSecs && sameZone(span);
}

const ZoneSpan *spanOf(qint64 msecs)
{
    for (const ZoneSpan &span : zoneSpans) {
        if (inSpan(span, msecs))
            return &span;
    }
    return nullptr;
}

}  // namespace

qint64 MsgPackStreamPrivate::epochMSecs(const QDateTime &dt)
{
    if (dt.timeSpec() != Qt::LocalTime)
        return dt.toMSecsSinceEpoch();
    const qint64 julianDay = dt.date().toJulianDay();
    if (julianDay < 2415021 || julianDay > 5373484)
        return dt.toMSecsSinceEpoch();
    const qint64 wall = (julianDay - 2440588) * 86400000 + dt.time().msecsSinceStartOfDay();
    // The daylight-saving flag settles the hour that a clock change repeats,
    // as it does for Qt's own conversion. Spans that read the wall-clock
    // time as two different instants leave the choice to Qt.
    const bool daylight = dt.isDaylightTime();
    qint64 found = 0;
    bool matched = false;
    for (const ZoneSpan &span : zoneSpans) {
        const qint64 candidate = wall - span.offsetMSecs;
        if (span.daylight != daylight || !inSpan(span, candidate))
            continue;
        if (matched && candidate != found) {
            matched = false;
            break;
        }
        found = candidate;
        matched = true;
    }
    if (matched)
        return found;
    const qint64 msecs = dt.toMSecsSinceEpoch();
    if (!spanOf(msecs))
        measureSpan(msecs);
    return msecs;
}

QDateTime MsgPackStreamPrivate::localDateTime(qint64 msecs)
{
    const ZoneSpan *span = spanOf(msecs);
    if (!span) {
        measureSpan(msecs);
        span = spanOf(msecs);
    }
    if (span) {
        const qint64 wall = msecs + span->offsetMSecs;
        const qint64 day = floorDiv(wall, 86400000);
        const QDateTime dt(QDate::fromJulianDay(day + 2440588), QTime::fromMSecsSinceStartOfDay(int(wall - day * 86400000)),
                           Qt::LocalTime);
        if (dt.isValid() && dt.isDaylightTime() == span->daylight)
            return dt;
    }
    return QDateTime::fromMSecsSinceEpoch(msecs);
}

}  // namespace ovix
