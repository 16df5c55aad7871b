// Test support: raw HTTP exchanges over a real loopback socket, so tests can send exactly
// the bytes they mean (oversized headers, odd methods) and see exactly what came back.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace farrowlink::testing {

struct RawResponse {
  int status = 0;
  std::string reason;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const;
};

// Sends the request text as is (it should ask for "Connection: close") and reads the whole
// answer; status 0 when nothing came back.
RawResponse SendRaw(unsigned short port, const std::string& request,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A request with the given method, target and extra header lines ("Name: value\r\n").
RawResponse Request(unsigned short port, const std::string& method, const std::string& target,
                    const std::string& extra_headers = {});

// Polls until something accepts connections on the port.
bool WaitForPort(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace farrowlink::testing
