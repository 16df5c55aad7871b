// Raw bytes as one HTTP request to the real receiver application: parsed with the server's
// limits, then dispatched in-process through the receiver's route table, with authorization on,
// the seed signing keys loaded and no token store reachable (its calls fail at once, so the gate
// refuses fast). Websocket routes find no connection to take over and answer without one.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/http/server.h"
#include "lib/log/log.h"
#include "receiver/auth/keys.h"
#include "receiver/config/config.h"
#include "receiver/listener/listener.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace farrowlink;

// The tunnels the seeds name: /ws/<sha256 of "hostname:listenPort">.
constexpr std::string_view kConfig = R"({
  "authz": true, "cookie": "sess", "redisHost": "/nonexistent/farrowlink-fuzz-redis.sock",
  "tunnels": [
    {"hostname": "a.internal", "listenPort": 1, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": 9,
     "roles": ["ops", "dev"], "friendlyName": "A"},
    {"hostname": "b.internal", "listenPort": 2, "transport": "udp", "targetHost": "127.0.0.1", "targetPort": 9,
     "roles": ["dev"]},
    {"hostname": "c.internal", "listenPort": 3, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": 9}]})";

std::shared_ptr<const http::Router> Setup() {
  fuzz::SilenceStandardOutput();
  log::SetLogLevel(log::kError);
  const auto path = std::filesystem::temp_directory_path() / ("farrowlink-fuzz-receiver-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << kConfig;
  auto config = std::make_shared<receiver::config::Configuration>(path.string());
  config->Load();
  auto keys = receiver::auth::LoadKeyFile(FARROWLINK_FUZZ_DIR "/seed_keys.jwks");
  if (!keys) fuzz::Broken("the seed keys load");
  auto signing_keys = std::make_shared<receiver::auth::SigningKeys>();
  signing_keys->Set(*keys, {});
  receiver::listener::AppServices services;
  services.access = std::make_shared<const receiver::auth::Services>(
      receiver::auth::Services{config, signing_keys, std::make_shared<receiver::auth::TokenStore>()});
  services.tunnels = std::make_shared<receiver::listener::OpenTunnels>(20000);
  services.sessions = std::make_shared<async::TaskGroup>();
  services.monitor = std::make_shared<monitor::Sampler>();
  return receiver::listener::CreateApp(services);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const http::Router> app = Setup();

  // As the server reads a request, from bytes instead of a socket.
  const http::ServerOptions limits;
  beast::http::request_parser<beast::http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
  parser.body_limit(limits.body_limit);
  boost::system::error_code ec;
  asio::const_buffer rest(data, size);
  while (!parser.is_done() && rest.size() > 0) {
    const std::size_t used = parser.put(rest, ec);
    rest += used;
    if (ec == beast::http::error::need_more) break;
    if (ec || used == 0) return 0;
  }
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }

  http::Context context(parser.release(), {asio::ip::make_address_v4("127.0.0.1"), 40000});
  asio::io_context io;
  std::exception_ptr escaped;
  asio::co_spawn(io, app->Dispatch(context), [&](std::exception_ptr error) { escaped = error; });
  io.run();
  if (escaped) std::rethrow_exception(escaped);  // the server would drop the connection: a fault
  if (context.ConnectionTaken()) fuzz::Broken("no connection is taken in-process");
  http::FinishResponse(context.request(), context.response());
  if (context.response().result_int() < 100 || context.response().result_int() > 599) fuzz::Broken("status is valid");
  return 0;
}
