// The health pass's probe against real loopback servers and a real SOCKS5 node.
#include "scheduler/probe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "../socks5/net.h"
#include "fixtures.h"
#include "nodes.h"

namespace {

using scheduler::ProbeKind;
using std::chrono::milliseconds;

models::Node At(uint16_t port) {
  models::Node n;
  n.NodeID = "n" + std::to_string(port);
  n.Host = "127.0.0.1";
  n.Port = port;
  return n;
}

// Reads until the peer closes: a server that never says a word.
void Silent(int fd) {
  char buf[64];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

TEST(Probe, JudgesEachNodeByWhatItAnswers) {
  schedtest::RefusedPort refused;
  const uint16_t closed = refused.port();
  nettest::Backend silent(Silent);
  nettest::Backend http([](int fd) {
    nettest::ReadN(fd, 4);
    nettest::SendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
  });
  nettest::Backend hangup([](int) {});
  qvtest::Microsocks open;
  qvtest::Microsocks login("probe", "secret");  // answers the greeting with the login method

  const std::string addr = "127.0.0.1:";
  struct Case {
    uint16_t port;
    const char* connectWant;  // "" : the probe passes
    const char* socks5Want;
  } cases[] = {
      {closed, "connect: connection refused", "connect: connection refused"},
      {silent.port(), "", "i/o timeout"},
      {http.port(), "", "not a SOCKS5 answer"},
      {hangup.port(), "", "socks5 greeting to 127.0.0.1:"},
      {open.port(), "", ""},
      {login.port(), "", ""},
  };
  std::vector<models::Node> nodes;
  for (const auto& c : cases) nodes.push_back(At(c.port));

  for (ProbeKind kind : {ProbeKind::kConnect, ProbeKind::kSocks5}) {
    SCOPED_TRACE(kind == ProbeKind::kConnect ? "connect" : "socks5");
    const auto started = std::chrono::steady_clock::now();
    auto got = scheduler::ProbeNodes(nodes, kind, milliseconds(500));
    const auto took = std::chrono::steady_clock::now() - started;
    // The probes run side by side: a pass costs one time-out, not one per silent node.
    EXPECT_LT(took, milliseconds(1500));
    ASSERT_EQ(got.size(), nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      const std::string want = kind == ProbeKind::kConnect ? cases[i].connectWant : cases[i].socks5Want;
      SCOPED_TRACE("port " + std::to_string(cases[i].port));
      if (want.empty()) {
        EXPECT_TRUE(got[i].ok()) << got[i].error().text();
      } else {
        ASSERT_FALSE(got[i].ok());
        EXPECT_NE(got[i].error().text().find(want), std::string::npos) << got[i].error().text();
        EXPECT_NE(got[i].error().text().find(addr + std::to_string(cases[i].port)), std::string::npos)
            << "the error names the node: " << got[i].error().text();
      }
    }
  }
  EXPECT_TRUE(scheduler::ProbeNodes({}, ProbeKind::kSocks5, milliseconds(500)).empty());
}

}  // namespace
