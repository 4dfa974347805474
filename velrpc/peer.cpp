// A peer is open from construction until shutdown(), which runs once: it
// marks the peer broken, wakes every caller with an empty response, kills
// the receive loop and the request handlers, aborts the channel and queues
// the `disconnected` signal. It is also unusable as soon as its endpoint is
// gone. Callers and handlers run in coroutines and can be suspended at every
// send and receive, so each of them checks both conditions again after every
// wait, and a caller also checks that the peer object itself still lives.

#include <cstring>
#include <QtCore/qdebug.h>
#include <QtCore/quuid.h>
#include "ovix/data_channel.h"
#include "ovix/eventloop.h"
#include "ovix/msgpack.h"
#include "velrpc/packet_form_p.h"
#include "velrpc/peer_p.h"
#include "velrpc/rpc_p.h"
#include "velrpc/serialization.h"
#include "velrpc/serialization_p.h"

namespace velrpc {

Q_LOGGING_CATEGORY(lcPeer, "velrpc.peer")

namespace {

enum { RequestSize = 8, ResponseSize = 6 };

// Handlers kept waiting for the next request, per peer; each holds its
// coroutine and stack meanwhile. A burst of more concurrent requests still
// gets a handler each, and the extra ones end when done.
const int MaxIdleHandlers = 64;
// Waiters kept for later calls, per peer (a few hundred bytes each).
const int MaxSpareWaiters = 64;

[[noreturn]] void throwGone()
{
    throw RpcDisconnectedException(QStringLiteral("rpc is gone."));
}

QVariant badChannel()
{
    return RpcRemoteException(QStringLiteral("bad channel")).clone();
}

// The first registered use-stream among the positional arguments, then
// among the keyword arguments.
QSharedPointer<UseStream> firstUseStream(const QVariantList &args, const QVariantMap &kwargs, int *count)
{
    QSharedPointer<UseStream> found;
    *count = 0;
    for (const QVariant &arg : args) {
        QSharedPointer<UseStream> s = convertUseStream(arg);
        if (s && (*count)++ == 0)
            found = s;
    }
    for (auto it = kwargs.constBegin(); it != kwargs.constEnd(); ++it) {
        QSharedPointer<UseStream> s = convertUseStream(it.value());
        if (s && (*count)++ == 0)
            found = s;
    }
    return found;
}

// The MessagePack serialization gets its packets written straight into
// their bytes, element by element through the same writer, rather than
// through a list of variants built first and taken apart again: every
// element of such a list is a heap node of its own, on every call.
bool isPlainMessagePack(const QSharedPointer<Serialization> &serialization)
{
    const Serialization *s = serialization.data();
    return s && typeid(*s) == typeid(MessagePackSerialization);
}

// Containers nested in a plain tree, counted up to `limit`.
int nesting(const QVariant &v, int limit)
{
    if (limit <= 0)
        return 0;
    int inner = 0;
    switch (v.userType()) {
    case QMetaType::QStringList:
        return 1;
    case QMetaType::QVariantList:
        for (const QVariant &item : *static_cast<const QVariantList *>(v.constData()))
            inner = qMax(inner, nesting(item, limit - 1));
        return 1 + inner;
    case QMetaType::QVariantMap: {
        const QVariantMap &map = *static_cast<const QVariantMap *>(v.constData());
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            inner = qMax(inner, nesting(it.value(), limit - 1));
        return 1 + inner;
    }
    default:
        return 0;
    }
}

class PacketWriter
{
public:
    PacketWriter(quint32 size, int reserve)
        : stream(&data, QIODevice::WriteOnly)
    {
        data.reserve(reserve);
        stream.writeArrayHeader(size);
    }
    // The same bytes as the variants holding them would give.
    PacketWriter &operator<<(qint32 number)
    {
        stream << number;
        return *this;
    }
    PacketWriter &operator<<(quint32 number)
    {
        stream << number;
        return *this;
    }
    PacketWriter &operator<<(const QByteArray &bytes)
    {
        stream << bytes;
        return *this;
    }
    PacketWriter &operator<<(const QString &text)
    {
        stream << text;
        return *this;
    }
    // The packet's own list is one level of the nesting a reader takes,
    // so each element may hold one level less than a whole packet.
    PacketWriter &tree(const QVariant &value)
    {
        QVariant saved;
        const QVariant &plain = detail::saveState(value, saved) ? saved : value;
        if (nesting(plain, ovix::MsgPackStream::MaxNestingDepth) >= ovix::MsgPackStream::MaxNestingDepth)
            throw RpcSerializationException();
        stream << plain;
        return *this;
    }
    QByteArray finish()
    {
        if (stream.status() != ovix::MsgPackStream::Ok)
            throw RpcSerializationException();
        // Every write leaves the array at its written size.
        return data;
    }

private:
    QByteArray data;
    ovix::MsgPackStream stream;
};

// The positional arguments of a call as a list, each copied once (a braced
// list copies each twice).
template<typename... Args>
QVariantList argumentList(const Args &...args)
{
    QVariantList list;
    list.reserve(int(sizeof...(args)));
    (list.append(args), ...);
    return list;
}

bool toChannelNumber(const QVariant &v, quint32 *channel)
{
    bool ok = false;
    *channel = v.toUInt(&ok);
    return ok;
}

}  // namespace

namespace {

// The last call id made on this thread: a lone caller's answer carries it
// back, and is then read into it instead of into a new array.
thread_local QByteArray lastCallId;

// Both digits of each byte value.
struct HexPairs
{
    char pairs[256][2];
    HexPairs()
    {
        static const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            pairs[i][0] = digits[i >> 4];
            pairs[i][1] = digits[i & 0xf];
        }
    }
};

}  // namespace

// QUuid's own text form, written without its general formatting code.
QByteArray makeCallId()
{
    static const HexPairs hex;
    const QUuid uuid = QUuid::createUuid();
    QByteArray id(36, Qt::Uninitialized);
    char *out = id.data();
    auto put = [&out](uchar byte) {
        *out++ = hex.pairs[byte][0];
        *out++ = hex.pairs[byte][1];
    };
    put(uchar(uuid.data1 >> 24));
    put(uchar(uuid.data1 >> 16));
    put(uchar(uuid.data1 >> 8));
    put(uchar(uuid.data1));
    *out++ = '-';
    put(uchar(uuid.data2 >> 8));
    put(uchar(uuid.data2));
    *out++ = '-';
    put(uchar(uuid.data3 >> 8));
    put(uchar(uuid.data3));
    *out++ = '-';
    put(uuid.data4[0]);
    put(uuid.data4[1]);
    *out++ = '-';
    for (int i = 2; i < 8; ++i)
        put(uuid.data4[i]);
    lastCallId = id;
    return id;
}

QSharedPointer<PeerPrivate::Waiter> PeerPrivate::takeWaiter()
{
    if (spareWaiters.isEmpty())
        return QSharedPointer<Waiter>::create();
    return spareWaiters.takeLast();
}

// Only a waiter whose wait is over and that nobody else holds comes back
// here (the table's entry is gone, and the receive loop and shutdown() hold
// theirs only while they hand over an answer).
void PeerPrivate::putWaiterBack(const QSharedPointer<Waiter> &waiter)
{
    if (spareWaiters.size() >= MaxSpareWaiters)
        return;
    waiter->answered.clear();
    // An answer that came twice.
    if (!waiter->response.id.isEmpty())
        waiter->response = Response();
    spareWaiters.append(waiter);
}

QByteArray packRequest(const QSharedPointer<Serialization> &serialization, const Request &request)
{
    if (isPlainMessagePack(serialization)) {
        detail::ShortFormWriter form;
        form.header(ovix::FirstByte::FIXARRAY, RequestSize);
        form.integer(RequestPacket);
        if (form.bytes(request.id) && form.text(request.methodName) && form.list(request.args)
            && form.map(request.kwargs) && form.map(request.header)) {
            form.unsignedInteger(request.channel);
            if (form.bytes(request.rawSocket))
                return form.result();
        }
        PacketWriter writer(RequestSize, 96 + request.id.size() + request.methodName.size());
        writer << qint32(RequestPacket) << request.id << request.methodName;
        writer.tree(QVariant(request.args)).tree(QVariant(request.kwargs)).tree(QVariant(request.header));
        writer << quint32(request.channel) << request.rawSocket;
        return writer.finish();
    }
    QVariantList list;
    list.reserve(RequestSize);
    list.append(int(RequestPacket));
    list.append(request.id);
    list.append(request.methodName);
    list.append(QVariant(request.args));
    list.append(QVariant(request.kwargs));
    list.append(QVariant(request.header));
    list.append(QVariant(uint(request.channel)));
    list.append(request.rawSocket);
    return serialization->pack(QVariant(list));
}

QByteArray packResponse(const QSharedPointer<Serialization> &serialization, const Response &response)
{
    if (isPlainMessagePack(serialization)) {
        detail::ShortFormWriter form;
        form.header(ovix::FirstByte::FIXARRAY, ResponseSize);
        form.integer(ResponsePacket);
        if (form.bytes(response.id) && form.value(response.result) && form.value(response.exception)) {
            form.unsignedInteger(response.channel);
            if (form.bytes(response.rawSocket))
                return form.result();
        }
        PacketWriter writer(ResponseSize, 96 + response.id.size());
        writer << qint32(ResponsePacket) << response.id;
        writer.tree(response.result).tree(response.exception);
        writer << quint32(response.channel) << response.rawSocket;
        return writer.finish();
    }
    QVariantList list;
    list.reserve(ResponseSize);
    list.append(int(ResponsePacket));
    list.append(response.id);
    list.append(response.result);
    list.append(response.exception);
    list.append(QVariant(uint(response.channel)));
    list.append(response.rawSocket);
    return serialization->pack(QVariant(list));
}

namespace {

// Fills the request or response from the elements of an unpacked list.
int takeElements(QVariant *elements, int size, Request *request, Response *response)
{
    if (size == RequestSize) {
        if (elements[0].toInt() != RequestPacket) {
            qCDebug(lcPeer) << "the first byte of request is not the number 1.";
            return InvalidPacket;
        }
        request->id = elements[1].toByteArray();
        request->methodName = elements[2].toString();
        request->args = elements[3].toList();
        request->kwargs = elements[4].toMap();
        request->header = elements[5].toMap();
        request->rawSocket = elements[7].toByteArray();
        if (!toChannelNumber(elements[6], &request->channel)) {
            qCDebug(lcPeer) << "got invalid request:" << QVariantList(elements, elements + size);
            return InvalidPacket;
        }
        return RequestPacket;
    }
    if (size == ResponseSize) {
        if (elements[0].toInt() != ResponsePacket) {
            qCDebug(lcPeer) << "the first byte of request is not the number 2.";
            return InvalidPacket;
        }
        response->id = elements[1].toByteArray();
        response->result.swap(elements[2]);
        response->exception.swap(elements[3]);
        response->rawSocket = elements[5].toByteArray();
        if (!toChannelNumber(elements[4], &response->channel)) {
            qCDebug(lcPeer) << "got invalid response:" << QVariantList(elements, elements + size);
            return InvalidPacket;
        }
        return ResponsePacket;
    }
    return InvalidPacket;
}

// The elements from `first` on, read by a reader of the whole packet (the
// same length checks, so the same refusals and the same lines logged).
bool readElements(const QByteArray &packet, int offset, QVariant *elements, int first, int size)
{
    QByteArray bytes = packet;
    ovix::MsgPackStream stream(&bytes, QIODevice::ReadOnly);
    for (char skipped[64]; offset > 0; offset -= int(sizeof(skipped)))
        stream.readBytes(skipped, qMin<int>(offset, sizeof(skipped)));
    for (int i = first; i < size; ++i) {
        stream >> elements[i];
        if (stream.status() != ovix::MsgPackStream::Ok)
            return false;
        // Read on its own, an element may nest one level deeper than inside
        // the packet's list, where the reader refuses it.
        if (nesting(elements[i], ovix::MsgPackStream::MaxNestingDepth) >= ovix::MsgPackStream::MaxNestingDepth)
            return false;
    }
    return true;
}

// Objects travel as maps, so only a list holding a container or a map
// with entries can hold one; restoring anything else leaves it as it is.
bool mayHoldObject(const QVariantList &list)
{
    for (const QVariant &item : list) {
        if (!detail::holdsNoObject(item.userType()))
            return true;
    }
    return false;
}

// Restores the objects in a list or map read on its own as restoring the
// packet's element holding it does; false where that refuses it.
bool restoreArguments(QVariantList &list)
{
    if (!mayHoldObject(list))
        return true;
    QVariant element(list);
    list.clear();
    try {
        detail::restoreListElement(element);
    } catch (const RpcSerializationException &) {
        return false;
    }
    list = element.toList();
    return true;
}

bool restoreArguments(QVariantMap &map)
{
    if (map.isEmpty())
        return true;
    QVariant element(map);
    map.clear();
    try {
        detail::restoreListElement(element);
    } catch (const RpcSerializationException &) {
        return false;
    }
    map = element.toMap();
    return true;
}

// The usual request, every element in the form the writer above gives it
// (tag 1, a short id, an ASCII name, short plain arguments, channel under
// 128), read straight into its fields instead of into a variant each.
// -1 for a packet in any other form, which is then read element by element.
int takeTypedRequest(const QByteArray &packet, Request *request)
{
    const char *begin = packet.constData();
    if (packet.size() < 2 || begin[1] != char(RequestPacket))
        return -1;
    detail::ShortFormReader form(begin + 2, begin + packet.size());
    Request taken;
    if (!form.bytes(taken.id) || !form.name(taken.methodName) || !form.list(taken.args)
        || !form.map(taken.kwargs) || !form.map(taken.header) || !form.smallNumber(taken.channel)
        || !form.bytes(taken.rawSocket) || form.position() != begin + packet.size())
        return -1;
    if (!restoreArguments(taken.args) || !restoreArguments(taken.kwargs) || !restoreArguments(taken.header))
        return InvalidPacket;
    *request = std::move(taken);
    return RequestPacket;
}

int takeTypedResponse(const QByteArray &packet, Response *response)
{
    const char *begin = packet.constData();
    if (packet.size() < 2 || begin[1] != char(ResponsePacket))
        return -1;
    detail::ShortFormReader form(begin + 2, begin + packet.size());
    Response taken;
    if (!form.bytes(taken.id, lastCallId) || !form.value(taken.result) || !form.value(taken.exception)
        || !form.smallNumber(taken.channel) || !form.bytes(taken.rawSocket)
        || form.position() != begin + packet.size())
        return -1;
    try {
        detail::restoreListElement(taken.result);
        detail::restoreListElement(taken.exception);
    } catch (const RpcSerializationException &) {
        return InvalidPacket;
    }
    *response = std::move(taken);
    return ResponsePacket;
}

// A packet of the MessagePack serialization that starts as a list of 6 or
// 8 is read element by element straight into place: the list of variants
// that reading it whole gives (a heap node per element) and its walk for
// objects cost more than the rest of the unpacking. The values, the nesting
// bound, the order of failures, the lines logged and the objects restored
// are those of reading it whole. Anything else (-1) is left to the generic
// path.
int unpackPlain(const QByteArray &packet, Request *request, Response *response)
{
    if (packet.isEmpty())
        return -1;
    const uchar first = uchar(packet.at(0));
    int size = 0;
    if (first == (ovix::FirstByte::FIXARRAY | RequestSize))
        size = RequestSize;
    else if (first == (ovix::FirstByte::FIXARRAY | ResponseSize))
        size = ResponseSize;
    if (size == 0)
        return -1;
    const int typed = size == RequestSize ? takeTypedRequest(packet, request) : takeTypedResponse(packet, response);
    if (typed >= 0)
        return typed;
    QVariant elements[RequestSize];
    // Plain short values are taken straight from the bytes, up to the first
    // element that is not one; the reader takes the rest.
    detail::ShortFormReader form(packet.constData() + 1, packet.constData() + packet.size());
    int taken = 0;
    while (taken < size && form.value(elements[taken]))
        ++taken;
    if (taken < size && !readElements(packet, int(form.position() - packet.constData()), elements, taken, size))
        return InvalidPacket;
    try {
        for (int i = 0; i < size; ++i)
            detail::restoreListElement(elements[i]);
    } catch (const RpcSerializationException &) {
        return InvalidPacket;
    }
    return takeElements(elements, size, request, response);
}

}  // namespace

int unpackRequestOrResponse(const QSharedPointer<Serialization> &serialization, const QByteArray &packet,
                            Request *request, Response *response)
{
    if (isPlainMessagePack(serialization)) {
        const int kind = unpackPlain(packet, request, response);
        if (kind >= 0)
            return kind;
    }
    QVariant value;
    try {
        value = serialization->unpack(packet);
    } catch (const RpcSerializationException &) {
        return InvalidPacket;
    }
    if (value.userType() != QMetaType::QVariantList)
        return InvalidPacket;
    const QVariantList list = value.toList();
    if (list.size() != RequestSize && list.size() != ResponseSize)
        return InvalidPacket;
    QVariant elements[RequestSize];
    for (int i = 0; i < list.size(); ++i)
        elements[i] = list.at(i);
    return takeElements(elements, list.size(), request, response);
}

QSharedPointer<UseStream> convertUseStream(const QVariant &value)
{
    // Plain values are by far the most common arguments; registered types
    // are all user types.
    if (value.userType() < QMetaType::User)
        return QSharedPointer<UseStream>();
    for (const auto &convert : qAsConst(detail::useStreamConvertors)) {
        QSharedPointer<UseStream> s = convert(value);
        if (s)
            return s;
    }
    return QSharedPointer<UseStream>();
}

void raiseRpcRemoteException(const QVariant &value)
{
    for (const auto &raise : qAsConst(detail::exceptionRaisers))
        raise(value);
    const QSharedPointer<RpcRemoteException> e = value.value<QSharedPointer<RpcRemoteException>>();
    if (e)
        e->raise();
}

HeaderCallback::~HeaderCallback() { }

LoggingCallback::~LoggingCallback() { }

PeerPrivate::PeerPrivate(Peer *q, const QString &name, const QSharedPointer<ovix::DataChannel> &channel,
                         const QPointer<Rpc> &rpc)
    : name(name)
    , channel(channel)
    , socketChannel(dynamic_cast<ovix::SocketChannel *>(channel.data()))
    , rpc(rpc)
    , operations(new ovix::CoroutineGroup())
    , broken(false)
    , self(q)
    , q_ptr(q)
{
    // Never shrunk below this, so that a lone caller's id going in and out
    // rehashes nothing.
    waiters.reserve(MaxSpareWaiters);
}

PeerPrivate::~PeerPrivate()
{
    delete operations;
}

// Receives until a request is to be answered by this coroutine
// (AnswerHere, receiving offered to another), until it handed receiving on
// to the caller it just answered (ReceivingHandedOn), or until the peer is
// done (PeerDone).
int PeerPrivate::receive(Request *next)
{
    Q_Q(Peer);
    if (!isOk())
        return PeerDone;
    while (true) {
        QByteArray packet;
        try {
            packet = channel->recvPacket();
        } catch (const ovix::CoroutineException &) {
            q->shutdown();
            return PeerDone;
        } catch (...) {
            qCWarning(lcPeer) << "got unknown exception while receving packet.";
            q->shutdown();
            return PeerDone;
        }
        if (packet.isEmpty()) {
            qCDebug(lcPeer) << "channel disconnected while receiving packet:" << channel->errorString();
            q->shutdown();
            return PeerDone;
        }
        if (!isOk()) {
            q->shutdown();
            return PeerDone;
        }
        Request request;
        Response response;
        const int kind = unpackRequestOrResponse(rpc->d_func()->serialization, packet, &request, &response);
        if (kind == RequestPacket && request.isOk()) {
            if (channel->receivingQueueSize() > 0) {
                dispatchRequest(request);
                continue;
            }
            // Nothing else has come: this coroutine answers the request at
            // once (an answer is then never behind a switch to a handler).
            // Receiving is offered lazily: a quick answer takes it back
            // (see work()), a handler is woken only if answering waits.
            offerReceiving(true);
            *next = std::move(request);
            return AnswerHere;
        } else if (kind == ResponsePacket && response.isOk()) {
            if (deliver(response, true))
                return ReceivingHandedOn;
        } else {
            qCDebug(lcPeer) << "can not handle received packet." << packet;
        }
    }
}

bool PeerPrivate::takeReceiving(Receiver who)
{
    if (receiver != ReceivingOffered)
        return false;
    receiver = who;
    return true;
}

// The reader stops reading: an idle handler (or a new one) is woken to take
// over, unless a call about to wait for its answer takes over first. A
// reader that stops offers it `lazily`: only when the event loop of the
// thread starts or ends its next pass, if nobody has taken it by then, is a
// handler woken (a caller calling again at once, or a handler done with its
// answer, takes it back without a handler waking in vain each time).
// The loop checks as its next pass starts; a zero-delay call would make the
// loop run a pass of its own per call only to find the role taken back,
// which costs as much as a fifth of the call.
void PeerPrivate::offerReceiving(bool lazily)
{
    receiver = ReceivingOffered;
    if (!isOk())
        return;
    if (!lazily) {
        passReceiving();
        return;
    }
    if (offerPending)
        return;
    offerPending = true;
    ovix::EventLoopCoroutine::get()->callBeforeNextPass(new OfferCheck(self, this));
}

void PeerPrivate::checkOffer()
{
    offerPending = false;
    if (receiver == ReceivingOffered && isOk())
        passReceiving();
}

void OfferCheck::operator()()
{
    if (peer)
        d->checkOffer();
}

// Hands an answer to its call. When that call is the only one waiting and
// nothing else has come, and `mayHandOn`, receiving is offered too: the
// caller's next call then reads its own answer, instead of being woken by
// the reader one pass of the event loop after the answer was read. True
// when receiving was offered.
bool PeerPrivate::deliver(Response &response, bool mayHandOn)
{
    const auto found = waiters.constFind(response.id);
    if (found == waiters.constEnd())
        return false;
    Waiter *waiter = found.value().data();
    waiter->response = std::move(response);
    waiter->answered.set();
    if (!mayHandOn || waiters.size() != 1 || channel->receivingQueueSize() > 0)
        return false;
    offerReceiving(true);
    return true;
}

// A call reading the channel itself until its answer came (or the peer is
// done); whatever else comes is dealt with as the handlers' reader does,
// except that no request is answered here. However it ends, receiving is
// offered again.
void PeerPrivate::receiveForCall(const QPointer<Peer> &self, const QSharedPointer<Waiter> &waiter)
{
    Q_Q(Peer);
    struct Release
    {
        ~Release()
        {
            if (self && d->receiver == CallerReceives)
                d->offerReceiving(true);
        }
        const QPointer<Peer> &self;
        PeerPrivate *d;
    } release { self, this };
    // The channel outlives a peer destroyed while this waits.
    const QSharedPointer<ovix::DataChannel> keep = channel;
    while (!waiter->answered.isSet()) {
        QByteArray packet;
        try {
            packet = keep->recvPacket();
        } catch (const ovix::CoroutineException &) {
            throw;
        } catch (...) {
            if (!self)
                return;
            qCWarning(lcPeer) << "got unknown exception while receving packet.";
            q->shutdown();
            return;
        }
        // Shut down meanwhile: the answer (an empty one) is there.
        if (!self || broken)
            return;
        if (packet.isEmpty()) {
            qCDebug(lcPeer) << "channel disconnected while receiving packet:" << channel->errorString();
            q->shutdown();
            return;
        }
        if (!isOk()) {
            q->shutdown();
            return;
        }
        Request request;
        Response response;
        const int kind = unpackRequestOrResponse(rpc->d_func()->serialization, packet, &request, &response);
        if (kind == RequestPacket && request.isOk())
            dispatchRequest(request);
        else if (kind == ResponsePacket && response.isOk())
            deliver(response, false);
        else
            qCDebug(lcPeer) << "can not handle received packet." << packet;
    }
}

// A packet nobody has to wait for. When it is the only call (or answer) in
// the works and the channel has nothing queued, the sending coroutine writes
// it itself, which the channel then does without waking its sending loop:
// that loop's turn would cost a whole pass of the event loop per call.
// Otherwise it joins the queue and the sender goes on: with others sending
// too, the sending loop writes all their packets at once.
bool PeerPrivate::sendPlain(const QSharedPointer<ovix::DataChannel> &channel, const QByteArray &packet, bool alone)
{
    if (alone && socketChannel && socketChannel->sendingQueueSize() == 0 && ovix::Coroutine::current())
        return channel->sendPacket(packet);
    return channel->sendPacketAsync(packet);
}

// Every request is handled in a coroutine of its own, so that any number
// may be in the works at once and none waits for another. A handler that
// is done waits for the next request for a while rather than ending, as
// starting a coroutine and releasing it cost more than handing a request to
// one that waits: a handler that is free takes the request, and only when
// none is free is a new one started. The receiving coroutine answers a
// request itself when nothing else waits to be read (see receive()):
// it hands receiving to another coroutine first, so it becomes a handler
// like the others and the other one the receiver.
void PeerPrivate::dispatchRequest(Request &request)
{
    if (idleHandlers.isEmpty()) {
        operations->spawn([this, request] { work(request, false); });
        return;
    }
    IdleHandler *handler = idleHandlers.takeLast();
    handler->request = std::move(request);
    handler->hasRequest = true;
    handler->go.set();
}

void PeerPrivate::passReceiving()
{
    if (idleHandlers.isEmpty()) {
        operations->spawn([this] { work(Request(), true); });
        return;
    }
    IdleHandler *handler = idleHandlers.takeLast();
    handler->receive = true;
    handler->go.set();
}

// Runs in a coroutine of `operations`, which shutdown() and the destructor
// kill and join: `this` outlives every wait in here. The coroutine receives
// or answers `request` first, then whatever it is given while it waits.
void PeerPrivate::work(Request request, bool receiving)
{
    IdleHandler idle;
    struct Leave
    {
        ~Leave() { d->idleHandlers.removeOne(idle); }
        PeerPrivate *d;
        IdleHandler *idle;
    } leave { this, &idle };
    while (true) {
        bool answer = !receiving;
        if (receiving && takeReceiving(HandlerReceives)) {
            const int turn = receive(&request);
            if (turn == PeerDone)
                return;
            answer = turn == AnswerHere;
        }
        if (answer) {
            handleRequest(request);
            // Nothing of it is kept while waiting.
            request = Request();
        }
        if (!isOk())
            return;
        // Nobody took receiving on while this answered. (Receiving handed
        // on to the caller of an answer is the caller's to take.)
        if (answer && receiver == ReceivingOffered) {
            receiving = true;
            continue;
        }
        if (idleHandlers.size() >= MaxIdleHandlers)
            return;
        idle.go.clear();
        idleHandlers.append(&idle);
        idle.go.wait();
        idleHandlers.removeOne(&idle);
        receiving = idle.receive;
        idle.receive = false;
        if (receiving)
            continue;
        if (!idle.hasRequest)
            return;
        request = std::move(idle.request);
        idle.request = Request();
        idle.hasRequest = false;
    }
}

// Runs in a coroutine of `operations` (see work()).
void PeerPrivate::handleRequest(const Request &request)
{
    Q_Q(Peer);
    struct Handling
    {
        int &count;
        explicit Handling(int &count)
            : count(count)
        {
            ++count;
        }
        ~Handling() { --count; }
    } handlingThis(handling);
    if (!isOk()) {
        qCDebug(lcPeer) << "rpc is gone where handling request.";
        return;
    }
    const QSharedPointer<HeaderCallback> headerCallback = rpc->d_func()->headerCallback;
    if (headerCallback) {
        if (!headerCallback->auth(q, request.methodName, request.header)) {
            qCDebug(lcPeer) << "invalid packet from" << name;
            return;
        }
        if (!isOk()) {
            qCDebug(lcPeer) << "rpc is gone where handling request.";
            return;
        }
    }

    int count = 0;
    const QSharedPointer<UseStream> argument = firstUseStream(request.args, request.kwargs, &count);
    Response response;
    response.id = request.id;
    QString errorMessage;
    if (argument) {
        if (request.channel == 0) {
            qCWarning(lcPeer) << "the request of" << request.methodName
                              << "pass a use-stream parameter, but sent no channel.";
            response.exception = badChannel();
        } else {
            const QSharedPointer<ovix::VirtualChannel> sub = q->takeChannel(request.channel);
            if (!sub) {
                qCWarning(lcPeer) << "the request of" << request.methodName << "sent a channel, but it is gone.";
                response.exception = badChannel();
            } else {
                QSharedPointer<ovix::SocketLike> raw;
                if (!request.rawSocket.isEmpty()) {
                    raw = rpc->takeRawSocket(name, request.rawSocket);
                    if (!raw)
                        qCWarning(lcPeer) << request.methodName << "sent an use-stream raw socket, but it is gone.";
                }
                if (!request.rawSocket.isEmpty() && !raw) {
                    // The caller streams through its raw socket (ours was
                    // dropped unclaimed): on the sub-channel instead, the
                    // method would wait for content that never comes.
                    response.exception = badChannel();
                } else {
                    argument->place = UseStream::ServerSide | UseStream::ParamInRequest;
                    argument->channel = sub;
                    argument->rawSocket = raw;
                }
            }
        }
    }

    if (response.exception.isNull()) {
        if (argument)
            argument->ready.set();
        try {
            response.result = lookupAndCall(request.methodName, request.args, request.kwargs, request.header);
        } catch (const ovix::CoroutineException &) {
            throw;
        } catch (const RpcRemoteException &e) {
            response.exception = e.clone();
            errorMessage = e.message;
            qCDebug(lcPeer) << e.what();
        } catch (...) {
            response.exception = RpcRemoteException(QStringLiteral("unknown exception caught.")).clone();
            qCDebug(lcPeer) << "unknown exception caught while lookup and call request method:"
                            << request.methodName << request.args << request.kwargs << request.header;
        }
        if (!isOk())
            return;
    }

    QSharedPointer<UseStream> returned;
    if (response.exception.isNull()) {
        returned = convertUseStream(response.result);
        if (returned) {
            const QSharedPointer<ovix::VirtualChannel> sub = q->makeChannel();
            if (!isOk())
                return;
            if (!sub) {
                qCWarning(lcPeer) << "can not make channel for the respone of" << request.methodName;
                response.exception = badChannel();
                returned.clear();
            } else {
                QByteArray connectionId;
                QSharedPointer<ovix::SocketLike> raw;
                if (returned->preferRawSocket) {
                    raw = rpc->makeRawSocket(name, connectionId);
                    if (!raw || connectionId.isEmpty()) {
                        qCDebug(lcPeer) << "can not make raw sockt to" << name << "for" << request.methodName;
                        raw.clear();
                        connectionId.clear();
                    }
                    if (!isOk())
                        return;
                }
                returned->place = UseStream::ServerSide | UseStream::ValueOfResponse;
                returned->channel = sub;
                returned->rawSocket = raw;
                response.channel = sub->channelNumber();
                response.rawSocket = connectionId;
            }
        }
    }
    if (!response.exception.isNull())
        response.result = QVariant();

    const QByteArray packet = packAnswer(rpc->d_func()->serialization, response, errorMessage);
    if (packet.isEmpty()) {
        qCDebug(lcPeer) << "can not serialize response.";
        return;
    }
    // A plain answer is queued behind whatever went before it and the
    // handler is done; an answer that a stream follows waits until it is
    // out, so that the stream's owner starts only after it.
    const QSharedPointer<ovix::DataChannel> keep = channel;
    const bool sent = returned ? keep->sendPacket(packet) : sendPlain(keep, packet, handling == 1);
    if (sent && isOk() && response.exception.isNull() && returned)
        returned->ready.set();
}

// A value the serialization refuses (an unregistered type returned by a
// method, or an unregistered error class) must not leave the caller waiting
// for an answer that never comes: it is answered with a remote error.
QByteArray PeerPrivate::packAnswer(const QSharedPointer<Serialization> &serialization, Response &response,
                                   const QString &errorMessage)
{
    try {
        const QByteArray packet = packResponse(serialization, response);
        if (!packet.isEmpty())
            return packet;
    } catch (const RpcSerializationException &) {
    }
    const QString message = response.exception.isNull() ? QStringLiteral("can not serialize response.")
                                                        : errorMessage;
    response.result = QVariant();
    response.exception = RpcRemoteException(message).clone();
    response.channel = 0;
    response.rawSocket.clear();
    try {
        return packResponse(serialization, response);
    } catch (const RpcSerializationException &) {
        return QByteArray();
    }
}

Peer::Peer(const QString &name, const QSharedPointer<ovix::DataChannel> &channel, const QPointer<Rpc> &rpc)
    : d_ptr(new PeerPrivate(this, name, channel, rpc))
{
    Q_D(Peer);
    d->operations->spawn([d] { d->work(Request(), true); });
}

Peer::~Peer()
{
    shutdown();
    delete d_ptr;
}

QString Peer::name() const
{
    Q_D(const Peer);
    return d->name;
}

void Peer::setName(const QString &name)
{
    Q_D(Peer);
    d->name = name;
}

QString Peer::address() const
{
    Q_D(const Peer);
    return d->address;
}

void Peer::setAddress(const QString &address)
{
    Q_D(Peer);
    d->address = address;
}

QVariant Peer::call(const QString &methodName, const QVariantList &args, const QVariantMap &kwargs)
{
    Q_D(Peer);
    // Every wait below may end with this peer destroyed or shut down, or
    // its endpoint gone.
    const QPointer<Peer> self(this);
    auto checkGone = [&self, d] {
        if (!self || !d->isOk())
            throwGone();
    };
    checkGone();

    int count = 0;
    const QSharedPointer<UseStream> argument = firstUseStream(args, kwargs, &count);
    if (count > 1) {
        qCWarning(lcPeer) << "there is two use stream arguments in" << methodName;
        throw RpcInternalException();
    }

    Request request;
    request.id = makeCallId();
    request.methodName = methodName;
    request.args = args;
    request.kwargs = kwargs;
    const QSharedPointer<HeaderCallback> headerCallback = d->rpc->headerCallback();
    if (headerCallback) {
        request.header = headerCallback->make(this, methodName);
        checkGone();
    }

    const QSharedPointer<ovix::DataChannel> channel = d->channel;
    if (argument) {
        const QSharedPointer<ovix::VirtualChannel> sub = channel->makeChannel();
        if (!sub)
            throw RpcDisconnectedException(QStringLiteral("can not make sub channel."));
        checkGone();
        QByteArray connectionId;
        QSharedPointer<ovix::SocketLike> raw;
        if (argument->preferRawSocket) {
            raw = d->rpc->makeRawSocket(d->name, connectionId);
            if (!raw || connectionId.isEmpty()) {
                qCDebug(lcPeer) << "can not make raw socket to" << d->name;
                raw.clear();
                connectionId.clear();
            }
            checkGone();
        }
        argument->place = UseStream::ClientSide | UseStream::ParamInRequest;
        argument->channel = sub;
        argument->rawSocket = raw;
        request.channel = sub->channelNumber();
        request.rawSocket = connectionId;
    }

    QByteArray packet;
    try {
        packet = packRequest(d->rpc->serialization(), request);
    } catch (const RpcSerializationException &) {
    }
    if (packet.isEmpty())
        throw RpcSerializationException(
                QStringLiteral("can not serialize request while calling remote method: %1").arg(methodName));
    checkGone();

    const QSharedPointer<PeerPrivate::Waiter> waiter = d->takeWaiter();
    d->waiters.insert(request.id, waiter);
    // However the call ends, its waiter leaves the table (unless shutdown()
    // emptied it already). One that saw its wait through is used again.
    struct WaiterGuard
    {
        ~WaiterGuard()
        {
            if (!self)
                return;
            const auto it = d->waiters.find(id);
            if (it == d->waiters.end() || it.value() != waiter)
                return;
            d->waiters.erase(it);
            if (answered)
                d->putWaiterBack(waiter);
        }
        const QPointer<Peer> &self;
        PeerPrivate *d;
        const QByteArray &id;
        const QSharedPointer<PeerPrivate::Waiter> &waiter;
        bool answered;
    } guard { self, d, request.id, waiter, false };

    // Without a stream beside it the request is only queued: the caller
    // waits for the answer anyway, and a write that fails later aborts the
    // channel, which ends the peer and wakes this wait. On an idle channel
    // the caller writes it itself (see sendPlain()).
    const bool sent = argument ? channel->sendPacket(packet) : d->sendPlain(channel, packet, d->waiters.size() == 1);
    if (!sent) {
        if (self)
            shutdown();
        throw RpcDisconnectedException(QStringLiteral("can not send packet."));
    }
    checkGone();
    if (argument)
        argument->ready.set();

    Response response;
    try {
        // The only call waiting reads its answer itself when nobody reads
        // (see deliver()).
        if (!argument && d->waiters.size() == 1 && ovix::Coroutine::current()
            && d->takeReceiving(PeerPrivate::CallerReceives))
            d->receiveForCall(self, waiter);
        if (waiter->answered.wait()) {
            response = std::move(waiter->response);
            guard.answered = true;
        }
    } catch (const ovix::CoroutineException &) {
        throw;
    } catch (const RpcException &) {
        throw;
    } catch (const std::exception &e) {
        const QString message =
                QStringLiteral("unknown error occurs while waiting response of remote method: `%1`").arg(methodName);
        qCWarning(lcPeer) << message << e.what();
        throw RpcInternalException(message);
    }
    if (!response.isOk())
        throw RpcDisconnectedException(
                QStringLiteral("got empty response while waiting response of remote method: `%1`").arg(methodName));
    checkGone();

    if (!response.exception.isNull()) {
        raiseRpcRemoteException(response.exception);
        qCWarning(lcPeer) << "can not raise rpc remote exception.";
        throw RpcInternalException(QStringLiteral("unknown exception."));
    }

    const QSharedPointer<UseStream> result = convertUseStream(response.result);
    if (result) {
        if (response.channel == 0) {
            qCWarning(lcPeer) << "the response of" << methodName << "is a use-stream, but has no channel number.";
            throw RpcInternalException();
        }
        const QSharedPointer<ovix::VirtualChannel> sub = takeChannel(response.channel);
        if (!sub) {
            qCWarning(lcPeer) << methodName << "returns a channel, but is gone.";
            throw RpcRemoteException();
        }
        QSharedPointer<ovix::SocketLike> raw;
        if (!response.rawSocket.isEmpty()) {
            if (!result->preferRawSocket)
                qCWarning(lcPeer) << "the response of" << methodName << "do not prefer raw socket, but got one.";
            raw = d->rpc->takeRawSocket(d->name, response.rawSocket);
            if (!raw) {
                qCWarning(lcPeer) << "the response of" << methodName << "returns a raw socket, but is gone:"
                                  << response.rawSocket;
                // The callee streams through its raw socket: reading the
                // sub-channel instead would wait for good.
                throw RpcRemoteException();
            }
        }
        result->place = UseStream::ClientSide | UseStream::ValueOfResponse;
        result->channel = sub;
        result->rawSocket = raw;
        result->ready.set();
    }
    // Nobody reads the answer after this.
    return std::move(response.result);
}

QVariant Peer::call(const QString &methodName)
{
    return call(methodName, QVariantList(), QVariantMap());
}

QVariant Peer::call(const QString &methodName, const QVariant &a1)
{
    return call(methodName, argumentList(a1), QVariantMap());
}

QVariant Peer::call(const QString &methodName, const QVariant &a1, const QVariant &a2)
{
    return call(methodName, argumentList(a1, a2), QVariantMap());
}

QVariant Peer::call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3)
{
    return call(methodName, argumentList(a1, a2, a3), QVariantMap());
}

QVariant Peer::call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                    const QVariant &a4)
{
    return call(methodName, argumentList(a1, a2, a3, a4), QVariantMap());
}

QVariant Peer::call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                    const QVariant &a4, const QVariant &a5)
{
    return call(methodName, argumentList(a1, a2, a3, a4, a5), QVariantMap());
}

QVariant Peer::call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                    const QVariant &a4, const QVariant &a5, const QVariant &a6)
{
    return call(methodName, argumentList(a1, a2, a3, a4, a5, a6), QVariantMap());
}

QVariant Peer::call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                    const QVariant &a4, const QVariant &a5, const QVariant &a6, const QVariant &a7)
{
    return call(methodName, argumentList(a1, a2, a3, a4, a5, a6, a7), QVariantMap());
}

QVariant Peer::call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                    const QVariant &a4, const QVariant &a5, const QVariant &a6, const QVariant &a7,
                    const QVariant &a8)
{
    return call(methodName, argumentList(a1, a2, a3, a4, a5, a6, a7, a8), QVariantMap());
}

QVariant Peer::call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                    const QVariant &a4, const QVariant &a5, const QVariant &a6, const QVariant &a7,
                    const QVariant &a8, const QVariant &a9)
{
    return call(methodName, argumentList(a1, a2, a3, a4, a5, a6, a7, a8, a9), QVariantMap());
}

QSharedPointer<ovix::VirtualChannel> Peer::makeChannel()
{
    Q_D(Peer);
    if (!d->isOk())
        return QSharedPointer<ovix::VirtualChannel>();
    return d->channel->makeChannel();
}

QSharedPointer<ovix::VirtualChannel> Peer::takeChannel(quint32 channelNumber)
{
    Q_D(Peer);
    if (!d->isOk())
        return QSharedPointer<ovix::VirtualChannel>();
    return d->channel->takeChannel(channelNumber);
}

bool Peer::isOk() const
{
    Q_D(const Peer);
    return d->isOk();
}

bool Peer::isActive() const
{
    Q_D(const Peer);
    return !d->waiters.isEmpty();
}

void Peer::shutdown()
{
    Q_D(Peer);
    if (d->broken)
        return;
    d->broken = true;

    const QHash<QByteArray, QSharedPointer<PeerPrivate::Waiter>> waiters = d->waiters;
    d->waiters.clear();
    for (const QSharedPointer<PeerPrivate::Waiter> &waiter : waiters) {
        waiter->response = Response();
        waiter->answered.set();
    }

    d->operations->killall(true);
    d->channel->abort();

    const QPointer<Peer> self(this);
    ovix::callInEventLoopAsync([self] {
        if (!self)
            return;
        emit self->disconnected(self.data());
        if (!self)
            return;
        const QPointer<Rpc> rpc = self->d_func()->rpc;
        if (rpc)
            rpc->removePeer(self->d_func()->name, self.data());
    });
    clearServices();
}

}  // namespace velrpc
