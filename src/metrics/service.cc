/*
 * Registers the series in one constructor and turns the hooks' arguments into label values. Series
 * whose labels are known beforehand are held as references, so counting into them needs no lookup;
 * the others are found through their family's With() at each event. Login reasons and request
 * methods first pass through fixed word lists, which bounds how many series those two labels can
 * create. Everything hangs off the single object that Service() hands out.
 */
#include "metrics/service.h"

namespace metrics {
namespace {

// The switch has no default, so a compiler can warn when an enumerator is added without its word.
const char* ReasonWord(LoginFailure why) {
  switch (why) {
    case LoginFailure::kCredentials:
      return "credentials";
    case LoginFailure::kThrottled:
      return "throttled";
    case LoginFailure::kDisabled:
      return "disabled";
    case LoginFailure::kExpired:
      return "expired";
    case LoginFailure::kQuota:
      return "quota";
    case LoginFailure::kDatabase:
      return "database";
  }
  return "other";
}

// The match is exact and case-sensitive: "GET" stays "GET", while "get" and "TRACE" both become
// "OTHER". The result views a string literal, so it stays valid after the caller's buffer is gone.
std::string_view MethodWord(std::string_view m) {
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    if (m == known) return known;
  }
  return "OTHER";
}

}  // namespace

// Members are initialized in the header's declaration order: registry must stay ahead of the
// references taken from it, and relayBytes ahead of bytesUp and bytesDown.
ServiceMetrics::ServiceMetrics()
    : socks5Active(
          registry.AddGauge("quorvel_socks5_connections_active", "SOCKS5 connections being served.")),
      socks5Total(registry.AddCounter("quorvel_socks5_connections_total", "SOCKS5 connections admitted.")),
      httpActive(registry.AddGauge("quorvel_http_connections_active", "HTTP connections open.")),
      httpTotal(registry.AddCounter("quorvel_http_connections_total", "HTTP connections admitted.")),
      loginsOK(registry.AddCounter("quorvel_socks5_logins_total", "SOCKS5 logins let in.")),
      relayBytes(registry.Counters("quorvel_relay_bytes_total",
                                   "Bytes relayed, by direction (up: client to node).", {"direction"})),
      bytesUp(relayBytes.With({"up"})),
      bytesDown(relayBytes.With({"down"})),
      selectionSeconds(registry.AddHistogram("quorvel_node_selection_seconds",
                                             "Time to choose a backend node for a connection.",
                                             LatencyBuckets(1))),
      dbCallSeconds(registry.AddHistogram("quorvel_db_call_seconds",
                                          "Database calls, from taking a connection to giving it back.",
                                          LatencyBuckets(10))),
      dbInUse(registry.AddGauge("quorvel_db_pool_connections_in_use",
                                "Database connections taken from the pool.")),
      loginFailures_(registry.Counters("quorvel_socks5_login_failures_total",
                                       "SOCKS5 logins refused, by reason.", {"reason"})),
      upstreamFailures_(registry.Counters("quorvel_upstream_failures_total",
                                          "Failed dials or upstream exchanges, by node.", {"node_id"})),
      httpRequests_(registry.Counters("quorvel_http_requests_total",
                                      "HTTP requests answered, by method, route pattern and status code.",
                                      {"method", "route", "code"})),
      buildInfo_(registry.Gauges("quorvel_build_info", "The running build.", {"version", "commit"})) {
  // Asking for each reason's counter creates its series before any login fails. A new enumerator
  // has to be added here too, or its series appears only with the first such failure.
  for (auto why : {LoginFailure::kCredentials, LoginFailure::kThrottled, LoginFailure::kDisabled,
                   LoginFailure::kExpired, LoginFailure::kQuota, LoginFailure::kDatabase}) {
    (void)LoginFailed(why);
  }
}

// Returns the counter without adding to it, which lets the constructor call this harmlessly; the
// caller does the counting.
Counter& ServiceMetrics::LoginFailed(LoginFailure why) {
  return loginFailures_.With({ReasonWord(why)});
}

void ServiceMetrics::UpstreamFailed(const std::string& nodeID) {
  upstreamFailures_.With({nodeID}).Add();
}

void ServiceMetrics::HTTPRequest(std::string_view method, std::string_view route, int status) {
  const std::string code = std::to_string(status);
  // The values must follow the order in which the family names its labels: method, route, code. A
  // "TRACE" request that gets a 404 with no route counts under "OTHER", "", "404".
  httpRequests_.With({MethodWord(method), route, code}).Add();
}

void ServiceMetrics::SetBuildInfo(const std::string& version, const std::string& commit) {
  // Another call with different values would leave the earlier series at 1 beside the new one.
  buildInfo_.With({version, commit}).Set(1);
}

ServiceMetrics& Service() {
  // Initialization of a local static runs once even when several threads arrive together; the
  // later ones wait for it.
  static ServiceMetrics& m = *new ServiceMetrics;  // never destroyed: hooks may run until the process ends
  return m;
}

}  // namespace metrics
