/*
 * Serves one JSON document at /jwks from a single-thread pool and counts the requests for it. The
 * port is picked once, so the URL stays valid while Serve and Stop bring the listener up and down.
 * The document and the counter live in shared state outside the listener, and so survive a Stop.
 */
#include "support/key_set_server.h"

#include <stdexcept>

#include "lib/async/context_pool.h"
#include "lib/http/server.h"
#include "support/process.h"

namespace farrowlink::testing {

struct KeySetServer::Serving {
  async::ContextPool pool{1};
  std::unique_ptr<http::Server> server;
};

KeySetServer::KeySetServer() : port_(FreePort()), published_(std::make_shared<Published>()) {}

KeySetServer::~KeySetServer() { Stop(); }

std::string KeySetServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/jwks"; }

void KeySetServer::Serve(std::string jwks) {
  {
    std::lock_guard guard(published_->lock);
    published_->jwks = std::move(jwks);
  }
  // A running server needs no restart, as the handler reads the document afresh for each request.
  if (serving_) return;
  auto router = std::make_shared<http::Router>();
  // The handler holds its own reference to the shared state instead of the object's address.
  router->Get("/jwks", [published = published_](http::Context& context) -> boost::asio::awaitable<http::Outcome> {
    std::string body;
    {
      std::lock_guard guard(published->lock);
      body = published->jwks;
      ++published->fetches;
    }
    context.Send(200, "application/json", std::move(body));
    co_return http::Flow::kDone;
  });
  auto serving = std::make_unique<Serving>();
  serving->pool.Start();
  serving->server = std::make_unique<http::Server>(serving->pool, std::move(router), http::ServerOptions{});
  if (auto listening = serving->server->Listen({boost::asio::ip::make_address("127.0.0.1"), port_}); !listening)
    throw std::runtime_error("key set server cannot listen: " + listening.error().text());
  serving->server->Start();
  // Stored only once listening has succeeded, so a failed Serve leaves the object stopped.
  serving_ = std::move(serving);
}

// The pool stops first: the server may only be taken down once no thread serves it, and its
// dropped handlers close the connections they held.
void KeySetServer::Stop() {
  if (!serving_) return;
  serving_->pool.StopAndJoin();
  serving_.reset();
}

std::size_t KeySetServer::Fetches() const {
  std::lock_guard guard(published_->lock);
  return published_->fetches;
}

}  // namespace farrowlink::testing
