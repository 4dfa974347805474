// Address text from outside (settings, peer lists, discovery) must parse
// safely, print back to the same address, and read as the C library reads it
// wherever our rules do not knowingly differ (white space is simplified away
// before parsing, so only texts without any are compared).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstdlib>
#include <cstring>
#include "ovix/hostaddress_p.h"

using namespace ovix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 128)
        return 0;
    const QByteArray raw(reinterpret_cast<const char *>(data), int(size));
    const QString text = QString::fromLatin1(raw);

    HostAddress address;
    const bool ok = address.setAddress(text);
    if (ok) {
        const QString printed = address.toString();
        HostAddress again;
        if (!again.setAddress(printed) || !(again == address) || again.scopeId() != address.scopeId())
            abort();
        (void)qHash(address);
        (void)address.isGlobal();
        (void)address.isInSubnet(again, int(size) % 130);
    } else if (!address.isNull()) {
        abort();
    }

    if (raw.contains('\0'))
        return 0;
    for (char c : raw) {
        if (c == ' ' || (c >= '\t' && c <= '\r') || c == '%')
            return 0;
    }
    if (raw.contains(':')) {
        quint8 ours[16];
        in6_addr theirs;
        const bool ourOk = parseIPv6Text(text, ours);
        const bool theirOk = inet_pton(AF_INET6, raw.constData(), &theirs) == 1;
        if (ourOk != theirOk || (ourOk && memcmp(ours, &theirs, 16) != 0))
            abort();
    } else if (!raw.isEmpty()) {
        quint32 ours = 0;
        in_addr theirs;
        const bool ourOk = parseIPv4Text(text, &ours);
        const bool theirOk = inet_aton(raw.constData(), &theirs) != 0;
        if (ourOk != theirOk || (ourOk && ours != ntohl(theirs.s_addr)))
            abort();
    }
    return 0;
}
