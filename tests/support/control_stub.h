// Test support: stand-ins for the parties the command line talks to, so a test can script
// their answers and see exactly what each command sent.
//
//  * ControlStub: a client service on its own control socket (a fresh FARROWLINK_IPC_ID), with
//    the real control server and sealing in front of a scripted router;
//  * HttpStub: a plain HTTP server on a free port of 127.0.0.1 (an OpenID provider, say).
//
// Both record every request and answer it through the test's handler, on a thread of their own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace farrowlink::testing {

struct StubRequest {
  std::string method;
  std::string target;                          // path and query, as received
  std::string path;                            // the target before any "?"
  std::map<std::string, std::string> query;    // the query's pairs, as received (not decoded)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool HasHeader(const std::string& lower_name) const { return headers.contains(lower_name); }
  std::string Header(const std::string& lower_name) const;
  // "METHOD target": what a failed expectation shows.
  std::string Line() const { return method + " " + target; }
};

struct StubAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

using StubHandler = std::function<StubAnswer(const StubRequest&)>;

// What both stand-ins share: the handler and the record of requests.
class StubLog {
 public:
  explicit StubLog(StubHandler handler);
  StubAnswer Answer(StubRequest request);
  std::vector<StubRequest> Requests() const;
  // Waits until at least count requests have arrived; false at the deadline.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class ControlStub : public StubLog {
 public:
  explicit ControlStub(StubHandler handler);
  ~ControlStub();
  ControlStub(const ControlStub&) = delete;
  ControlStub& operator=(const ControlStub&) = delete;

  // The environment a command line needs to reach this stub.
  std::map<std::string, std::optional<std::string>> Env() const;
  // Closes the socket and removes its file, as if the client service had gone: a command line
  // can no longer connect.
  void Stop();

 private:
  struct Serving;
  std::string ipc_id_;
  std::unique_ptr<Serving> serving_;
};

class HttpStub : public StubLog {
 public:
  explicit HttpStub(StubHandler handler);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string Url(const std::string& path) const;

 private:
  struct Serving;
  std::unique_ptr<Serving> serving_;
  unsigned short port_ = 0;
};

}  // namespace farrowlink::testing
