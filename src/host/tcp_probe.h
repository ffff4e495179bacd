#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace host {

// One TCP connect to 127.0.0.1:port; closes at once and sends nothing.
core::Result<void> ProbeLocalPort(int port, std::chrono::milliseconds timeout);

struct TcpEndpoint {
  std::string address;  // numeric IPv4 or IPv6
  int port = 0;
};

struct TcpProbeResult {
  enum class Outcome { kAnswered, kRefused, kNoAnswer, kFailed };
  Outcome outcome = Outcome::kFailed;
  std::string error;  // empty when answered
};

// Connects to every endpoint at once and waits at most `limit` for all of
// them together: a port that drops the connection request (a full listen
// queue, a firewall) costs the bound once, not once per port. Each
// connection is closed as soon as it is made; nothing is sent.
std::vector<TcpProbeResult> ProbeTcpEndpoints(const std::vector<TcpEndpoint>& endpoints,
                                              std::chrono::milliseconds limit);

}  // namespace host
