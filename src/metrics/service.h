// The service's own series, in one process-wide registry.
//
// Every series the SOCKS5 front, the HTTP server and the database pool count
// into is made here at the first call of Service(), so that /metrics shows
// each one (at 0) from the start and the hooks elsewhere are one line each.
// No series carries a user name or anything else a client chooses: the labels
// are fixed words, route patterns, status codes and node ids (the operator's
// own, bounded by the node table).
//
// Thread-safety: as metrics.h; Service() is safe from any thread and the
// object it returns is never destroyed.
#pragma once

#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace metrics {

// Why a SOCKS5 login was refused. A wrong password and an unknown user name are
// one reason, so that the figures do not tell which names exist.
enum class LoginFailure {
  kCredentials,  // wrong password or unknown user
  kThrottled,    // the client left, or ran out of time, during its address's pause
  kDisabled,     // the user's status is not active
  kExpired,
  kQuota,     // traffic quota used up
  kDatabase,  // the lookup or the password check failed: the service's fault
};

struct ServiceMetrics {
  ServiceMetrics();

  Registry registry;

  Gauge& socks5Active;
  Counter& socks5Total;
  Gauge& httpActive;
  Counter& httpTotal;

  Counter& loginsOK;
  Counter& LoginFailed(LoginFailure why);

  Family<Counter>& relayBytes;  // by direction: the two below
  Counter& bytesUp;             // client to node
  Counter& bytesDown;           // node to client

  // A node that could not be dialled or did not complete the upstream exchange.
  void UpstreamFailed(const std::string& nodeID);
  Histogram& selectionSeconds;

  // One answered request: its method (anything but the usual ones is
  // "OTHER"), the pattern of the route that took it ("" for none: 404s,
  // redirects, static files) and the status code.
  void HTTPRequest(std::string_view method, std::string_view route, int status);

  Histogram& dbCallSeconds;
  Gauge& dbInUse;

  // quorvel_build_info{version,commit} 1. Call it once, at start.
  void SetBuildInfo(const std::string& version, const std::string& commit);

 private:
  Family<Counter>& loginFailures_;
  Family<Counter>& upstreamFailures_;
  Family<Counter>& httpRequests_;
  Family<Gauge>& buildInfo_;
};

ServiceMetrics& Service();

}  // namespace metrics
