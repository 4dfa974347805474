// Helpers every two-process benchmark uses: a coroutine run to its end, and
// the raw blocking loopback sockets the baselines are measured with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtCore/qsharedpointer.h>
#include <cstring>
#include <functional>

#include "ovix/coroutine.h"

namespace bench {

inline void runInCoroutine(const std::function<void()> &f)
{
    QSharedPointer<ovix::Coroutine> c(ovix::Coroutine::spawn(f));
    c->join();
}

// A listening TCP socket on loopback, any port; -1 on failure.
inline int rawListen(unsigned short *port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(s, 128) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

inline int rawConnect(unsigned short port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

} // namespace bench
