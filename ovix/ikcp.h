// The KCP ARQ engine: reliable, ordered delivery of whole messages over an
// unreliable datagram path, speaking the standard KCP segment format so that
// any standard KCP peer understands it.
//
// The engine keeps no clock and does no I/O. Time comes in through
// ikcp_update / ikcp_check (milliseconds on any 32-bit clock that wraps), and
// datagrams come in through ikcp_input and leave through the output callback.
// It is not thread-safe; callers serialise every call on one control block.
#pragma once

#include <cstdint>

struct ikcpcb
{
    // Conversation number carried by every segment; input with another one
    // is refused.
    std::uint32_t conv;
    // Largest datagram handed to the output callback (set with ikcp_setmtu).
    std::uint32_t mtu;
    // Largest payload of one segment: mtu minus the 24-byte segment header.
    std::uint32_t mss;
    // Period of the regular flush in milliseconds; ikcp_nodelay keeps it
    // within 10..5000, but it may be written directly (values below 1 act
    // as 1).
    std::uint32_t interval;
    // 0 while the link is believed alive; -1 once one segment has been
    // transmitted dead_link times without being acknowledged.
    int state;
    std::uint32_t dead_link;
    // The pointer given to ikcp_create, passed back to the output callback.
    void *user;

    // Figures for diagnostics and tests; change them only through the calls.
    std::uint32_t snd_wnd;     // send window, segments
    std::uint32_t rcv_wnd;     // receive window, segments
    std::uint32_t rmt_wnd;     // free receive window last announced by the peer
    std::uint32_t cwnd;        // congestion window, segments
    std::uint32_t ssthresh;    // slow-start threshold, segments
    std::uint32_t rx_srtt;     // smoothed round-trip time, ms (0: no sample yet)
    std::uint32_t rx_rttval;   // round-trip time variation, ms
    std::uint32_t rx_rto;      // retransmission time-out for new segments, ms
    std::uint32_t rx_minrto;   // floor of rx_rto, ms
    std::uint32_t nodelay;     // nonzero: low floor and gentle back-off of the RTO
    std::uint32_t fastresend;  // skips by later acks that trigger a fast retransmit; 0 off
    std::uint32_t nocwnd;      // nonzero: no congestion window
    std::uint32_t xmit;        // retransmissions so far (timed out or fast)
    std::uint32_t tailcopies;  // segments sent again early as tail copies (see ikcp_settailcopies)

protected:
    ikcpcb() = default;
    ~ikcpcb() = default;
};

using ikcp_output_fn = int (*)(const char *buf, int len, ikcpcb *kcp, void *user);

// A new engine with the defaults: mtu 1400, send window 32, receive window
// 128, interval 100 ms, no nodelay, congestion window on. Null on memory
// exhaustion.
ikcpcb *ikcp_create(std::uint32_t conv, void *user);
void ikcp_release(ikcpcb *kcp);
void ikcp_setoutput(ikcpcb *kcp, ikcp_output_fn output);

// Queues one message (split into segments of at most mss bytes). 0, or
// negative when refused: -1 bad arguments, -2 more fragments than the
// receive window or 255, -3 the send queue is full (see ikcp_setsndqueue),
// -4 out of memory.
int ikcp_send(ikcpcb *kcp, const char *buffer, int len);
// Takes the next whole message. Its size, or -1 nothing to read (or bad
// arguments), -2 the next message is not complete yet, -3 buffer too small.
int ikcp_recv(ikcpcb *kcp, char *buffer, int len);
// Size of the next whole message, or -1 when none is complete.
int ikcp_peeksize(const ikcpcb *kcp);
// Applies one datagram. 0, or negative when it (or a segment in it) was
// malformed: -1 too short or another conversation, -2 a length beyond the
// datagram, -3 an unknown command. Segments before a malformed one stay
// applied; nothing after it is.
int ikcp_input(ikcpcb *kcp, const char *data, long size);
// Advances the engine to `current` and sends what is due.
void ikcp_update(ikcpcb *kcp, std::uint32_t current);
// When ikcp_update is next needed: `current` itself when something is due
// now (new data the windows allow, acks, window segments, retransmissions),
// else at most `interval` later.
std::uint32_t ikcp_check(const ikcpcb *kcp, std::uint32_t current);
// Sends everything due at the time of the last ikcp_update.
void ikcp_flush(ikcpcb *kcp);
// Segments queued plus segments sent and not yet acknowledged.
int ikcp_waitsnd(const ikcpcb *kcp);
// 0, or -1 for an mtu below 50 (nothing changes), -2 out of memory.
int ikcp_setmtu(ikcpcb *kcp, int mtu);
// Lets the send queue hold up to `segments` (ikcp_send refuses beyond the
// larger of this, 4096 and 16 times the larger window); 0 or less goes back
// to the default.
int ikcp_setsndqueue(ikcpcb *kcp, int segments);
// Positive values set the windows (at most 65535); others leave them alone.
int ikcp_wndsize(ikcpcb *kcp, int sndwnd, int rcvwnd);
// Tail copies, for links where a lost lone message must not wait for the
// retransmission time-out: a short flight (at most 4 segments) that leaves
// while nothing else is unacknowledged is sent again, up to `copies` times,
// max(mindelay, srtt / 4) ms apart (rto / 4 before the first sample), while
// some of it is unacknowledged. The flight acknowledged, a retransmission,
// or the flight growing past 4 segments ends them. Copies are no
// retransmissions: they change neither the RTO, nor the congestion window,
// nor xmit, and acks of a copy give no round-trip sample. 0 copies (the
// default) turns them off; negative values leave a setting alone.
int ikcp_settailcopies(ikcpcb *kcp, int copies, int mindelay);
// Negative values leave a setting alone. nodelay also picks the RTO floor
// (30 ms with, 100 ms without); interval is kept within 10..5000 ms.
int ikcp_nodelay(ikcpcb *kcp, int nodelay, int interval, int resend, int nc);
