// The probe of the health pass: can a node be reached, and does it speak SOCKS5?
//
// ProbeNodes blocks the calling thread until every probe of the call has ended,
// at most `timeout` after the call; the probes themselves run in parallel on an
// io_context of the call's own, so a pass over many nodes, dead ones included,
// takes one time-out at most. Safe to call from any thread; calls share nothing.
#pragma once

#include <chrono>
#include <vector>

#include "base/result.h"
#include "models/models.h"

namespace scheduler {

// What a probe asks of a node after the TCP connection is open.
enum class ProbeKind {
  kConnect,  // nothing: the connection is the answer (http and raw nodes)
  kSocks5,   // a SOCKS5 greeting, answered with version 5 (any method choice counts)
};

// One result per node, in the order of `nodes`: Ok, or why the node failed
// ("dial tcp 127.0.0.1:1080: connect: connection refused", "socks5 greeting to
// 127.0.0.1:1080: i/o timeout"). Each node is dialed at its Host and Port.
std::vector<base::Status> ProbeNodes(const std::vector<models::Node>& nodes, ProbeKind kind,
                                     std::chrono::milliseconds timeout);

}  // namespace scheduler
