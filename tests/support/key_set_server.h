// Test support: an identity provider's published signing keys (a JWK Set) on a fixed port of
// 127.0.0.1, which the test takes down and brings back as a provider outage looks to its
// clients: while down, connections to the port are refused.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace farrowlink::testing {

class KeySetServer {
 public:
  // Chooses the port; nothing is served until Serve.
  KeySetServer();
  ~KeySetServer();
  KeySetServer(const KeySetServer&) = delete;
  KeySetServer& operator=(const KeySetServer&) = delete;

  // Where the key set is published, whether or not it is served right now.
  std::string Url() const;
  // Publishes jwks (listening from now on, if it was not).
  void Serve(std::string jwks);
  // Closes the listener and every connection; the port refuses connections until Serve.
  void Stop();
  // How many times the key set has been fetched.
  std::size_t Fetches() const;

 private:
  struct Serving;
  struct Published {
    std::mutex lock;
    std::string jwks;
    std::size_t fetches = 0;
  };
  unsigned short port_;
  std::shared_ptr<Published> published_;
  std::unique_ptr<Serving> serving_;
};

}  // namespace farrowlink::testing
