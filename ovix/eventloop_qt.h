#pragma once

#include "ovix/eventloop.h"

namespace ovix {

class QtEventLoopCoroutinePrivate;
// The event loop over Qt's own: timed calls are Qt timers (zero-delay calls
// are batched behind one zero-interval timer per pass), readiness watchers
// are socket notifiers, so GUI events and coroutines share the thread.
class QtEventLoopCoroutine : public EventLoopCoroutine
{
public:
    QtEventLoopCoroutine();
    ~QtEventLoopCoroutine() override;

private:
    Q_DISABLE_COPY(QtEventLoopCoroutine)
    friend int startQtLoop();
};

} // namespace ovix
