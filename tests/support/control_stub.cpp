#include "support/control_stub.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "client/control/channel.h"
#include "client/control/machine_id.h"
#include "client/control/server.h"
#include "lib/async/context_pool.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {
namespace {

StubRequest FromHttp(const http::Request& request) {
  StubRequest seen;
  seen.method = std::string(request.method_string());
  seen.target = std::string(request.target());
  const auto question = seen.target.find('?');
  seen.path = seen.target.substr(0, question);
  if (question != std::string::npos) {
    std::string_view rest = std::string_view(seen.target).substr(question + 1);
    while (!rest.empty()) {
      const std::string_view pair = rest.substr(0, rest.find('&'));
      const auto equals = pair.find('=');
      seen.query[std::string(pair.substr(0, equals))] =
          equals == std::string_view::npos ? std::string() : std::string(pair.substr(equals + 1));
      rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    }
  }
  for (const auto& field : request) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen.headers[name] = std::string(field.value());
  }
  seen.body = request.body();
  return seen;
}

// A router that records and answers every request, whatever its method and path.
std::unique_ptr<http::Router> Recording(StubLog& log) {
  auto router = std::make_unique<http::Router>();
  router->Use("/", [&log](http::Context& context) -> boost::asio::awaitable<http::Outcome> {
    StubAnswer answer = log.Answer(FromHttp(context.request()));
    context.Send(answer.status, answer.content_type, std::move(answer.body));
    co_return http::Flow::kDone;
  });
  return router;
}

}  // namespace

std::string StubRequest::Header(const std::string& lower_name) const {
  const auto found = headers.find(lower_name);
  return found == headers.end() ? std::string() : found->second;
}

struct StubLog::State {
  StubHandler handler;
  mutable std::mutex lock;
  mutable std::condition_variable arrived;
  std::vector<StubRequest> requests;
};

StubLog::StubLog(StubHandler handler) : state_(std::make_shared<State>()) { state_->handler = std::move(handler); }

StubAnswer StubLog::Answer(StubRequest request) {
  {
    std::lock_guard guard(state_->lock);
    state_->requests.push_back(request);
  }
  state_->arrived.notify_all();
  return state_->handler(request);
}

std::vector<StubRequest> StubLog::Requests() const {
  std::lock_guard guard(state_->lock);
  return state_->requests;
}

bool StubLog::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  return state_->arrived.wait_for(guard, timeout, [&] { return state_->requests.size() >= count; });
}

struct ControlStub::Serving {
  async::ContextPool pool{1};
  std::unique_ptr<client::control::Server> server;
};

ControlStub::ControlStub(StubHandler handler) : StubLog(std::move(handler)), serving_(std::make_unique<Serving>()) {
  static std::atomic<int> next{0};
  ipc_id_ = "clistub-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
  // The command line under test keys the channel from this machine's identifier; so must we.
  client::control::ReadMachineIdentifierOnce();
  serving_->pool.Start();
  serving_->server = std::make_unique<client::control::Server>(serving_->pool, [this] { return Recording(*this); });
  if (auto listening = serving_->server->Listen(client::control::SocketPath(ipc_id_)); !listening)
    throw std::runtime_error("control stub cannot listen: " + listening.error().text());
  serving_->server->Start();
}

ControlStub::~ControlStub() {
  serving_.reset();
  ::unlink(client::control::SocketPath(ipc_id_).c_str());
}

std::map<std::string, std::optional<std::string>> ControlStub::Env() const { return {{"FARROWLINK_IPC_ID", ipc_id_}}; }

void ControlStub::Stop() {
  serving_->server.reset();
  // Children started since Listen (the command under test among them) hold copies of the
  // listening socket, which Asio opens without close-on-exec; with the copies alive a connect
  // would still succeed and wait for an answer. Without the file nobody reaches them.
  ::unlink(client::control::SocketPath(ipc_id_).c_str());
}

struct HttpStub::Serving {
  async::ContextPool pool{1};
  std::unique_ptr<http::Server> server;
};

HttpStub::HttpStub(StubHandler handler) : StubLog(std::move(handler)), serving_(std::make_unique<Serving>()) {
  serving_->pool.Start();
  serving_->server = std::make_unique<http::Server>(serving_->pool, Recording(*this), http::ServerOptions{});
  if (auto listening = serving_->server->Listen({boost::asio::ip::make_address("127.0.0.1"), 0}); !listening)
    throw std::runtime_error("http stub cannot listen: " + listening.error().text());
  port_ = serving_->server->LocalEndpoint().port();
  serving_->server->Start();
}

// The pool stops first: the server may only be taken down once no thread serves it.
HttpStub::~HttpStub() { serving_->pool.StopAndJoin(); }

std::string HttpStub::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace farrowlink::testing
