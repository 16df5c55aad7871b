// TCP's own liveness checks, which decide how long a connection outlives a peer that has gone.
//
// A connection lives as long as the peer's kernel answers: a peer that has stopped reading (its
// window closed, a paused download, a suspended program) still acknowledges TCP's window probes
// and keep-alive probes, and is never cut for it. Only a peer whose kernel answers nothing for
// the outage limit (a host switched off, a path that stays down) is gone.
//
// TCP_USER_TIMEOUT is deliberately left alone: since Linux 5.11 it also ends a connection whose
// peer keeps its window closed for that long while answering every probe, which is exactly the
// back-pressure that must never end one. Unacknowledged data is bounded instead by the
// websocket's check of what the kernel waits for (UnansweredFor), and on plain TCP
// sockets by the kernel's retransmission limit.
#pragma once

#include <chrono>
#include <optional>

#include "lib/base/error.h"

namespace farrowlink::net {

// SO_KEEPALIVE with TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT chosen so that an idle
// connection (nothing waiting for an acknowledgement) whose peer answers no probe is reported
// gone (ETIMEDOUT) about outage after it was last heard from. The first probe goes out after a
// quarter of outage, 30 s at most, so that a middlebox's idle timer sees traffic as well.
[[nodiscard]] Status KeepAlive(int fd, std::chrono::seconds outage);

// How long the kernel of a TCP socket has gone without hearing from the peer (an
// acknowledgement, the answer to a probe, data) while it waits on it: data sent and not yet
// acknowledged, or a window or keep-alive probe unanswered. nullopt while it waits on nothing
// (everything sent is acknowledged, the last probe was answered), or cannot say: a peer that
// has only closed its window answers the probes, and is not waited on in between.
[[nodiscard]] std::optional<std::chrono::milliseconds> UnansweredFor(int fd);

}  // namespace farrowlink::net
