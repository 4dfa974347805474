#pragma once

// Two data channels over an in-memory stream, as two connected peers hold
// them, and use-stream objects wired to a sub-channel between them the way a
// call wires its argument on both sides.

#include "common/memory_socket.h"
#include "ovix/data_channel.h"
#include "velrpc/base.h"

namespace velrpctest {

struct ChannelPair
{
    ChannelPair()
    {
        const auto sockets = ovixtest::MemorySocket::makePair();
        caller.reset(new ovix::SocketChannel(sockets.first.staticCast<ovix::SocketLike>(), ovix::PositivePole));
        callee.reset(new ovix::SocketChannel(sockets.second.staticCast<ovix::SocketLike>(), ovix::NegativePole));
    }
    ~ChannelPair()
    {
        caller->abort();
        callee->abort();
    }
    // Call from a coroutine: the caller makes the sub-channel, the callee
    // waits for it.
    bool wire(velrpc::UseStream *callerSide, velrpc::UseStream *calleeSide)
    {
        callerSide->channel = caller->makeChannel();
        calleeSide->channel = callee->takeChannel();
        if (!callerSide->channel || !calleeSide->channel)
            return false;
        callerSide->ready.set();
        calleeSide->ready.set();
        return true;
    }

    QSharedPointer<ovix::SocketChannel> caller;
    QSharedPointer<ovix::SocketChannel> callee;
};

}  // namespace velrpctest
