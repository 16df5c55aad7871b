// The client service's figures for Prometheus (GET /metrics of the control API, which
// `farrowlink status --output prometheus` prints), in process after real traffic through real
// receivers: the counters move exactly as the traffic says, failed opens are counted by why,
// and the text reads as a scraper reads it.
#include "client/endpoints/endpoints.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "client/profiles/naming.h"
#include "lib/build/build.h"
#include "lib/http/router.h"
#include "support/control_stub.h"
#include "support/echo_service.h"
#include "support/eventually.h"
#include "support/farrowlink_binary.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/recording_aliaser.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::client::endpoints {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// An exposition read as a scraper reads it: each sample by its series ("name{labels}" as
// written), and whatever breaks the format.
struct Exposition {
  std::map<std::string, double> samples;
  std::vector<std::string> problems;

  // A series that is missing reads as -1, which no counter or gauge here can have, so a test can
  // tell it from one that stands at 0. Take care with differences: a series first seen with the
  // value 1 would seem to have moved by 2.
  double operator[](const std::string& series) const {
    const auto found = samples.find(series);
    return found == samples.end() ? -1 : found->second;
  }
};

// Reads line by line and keeps going after a problem, so one pass collects everything that is
// wrong. What it remembers is the family whose samples are being read and the families already
// left behind; from these it can tell a late comment or a family whose samples are not together.
Exposition Parse(const std::string& text) {
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  // At least one name="value" pair, separated by single commas with none at the end. Inside a
  // value, a quote, a backslash or a line feed may stand only in its escaped form, so {x=1} fails
  // for want of quotes.
  static const std::regex kLabels(R"(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})");
  static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
  Exposition read;
  std::map<std::string, std::string> types;  // family -> type
  std::set<std::string> helps, finished;
  std::string current;  // the family whose samples are being read
  std::istringstream lines(text);
  std::string line;
  // This has to be checked on the whole text: getline returns the last line the same way with or
  // without its line feed.
  if (!text.ends_with('\n')) read.problems.push_back("the text does not end with a line feed");
  while (std::getline(lines, line)) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // Both prefixes are seven characters long, and the character at index 2, H or T, tells them
      // apart. For HELP, rest is only the first word of the help text and is not used.
      std::istringstream words(line.substr(7));
      std::string name, rest;
      words >> name >> rest;
      if (!std::regex_match(name, kName)) read.problems.push_back("bad family name: " + line);
      if (line[2] == 'H' && !helps.insert(name).second) read.problems.push_back("second HELP: " + line);
      if (line[2] == 'T') {
        if (!kTypes.contains(rest)) read.problems.push_back("unknown type: " + line);
        if (!types.emplace(name, rest).second) read.problems.push_back("second TYPE: " + line);
      }
      // A family's HELP and TYPE must come before its first sample, so a comment is late both for
      // a family that is finished and for the one being read now.
      if (finished.contains(name) || name == current) read.problems.push_back("comment after samples: " + line);
      continue;
    }
    if (line.empty() || line.starts_with('#')) continue;
    // The split is at the last space, since a label's value may contain spaces itself. A line with
    // no space at all gives npos, and npos + 1 is 0, so the whole line is taken as the value too
    // and is reported as bad.
    const std::size_t space = line.rfind(' ');
    const std::string series = line.substr(0, space), value = line.substr(space + 1);
    const std::size_t brace = series.find('{');
    const std::string name = series.substr(0, brace);
    if (!std::regex_match(name, kName)) read.problems.push_back("bad sample name: " + line);
    if (brace != std::string::npos && !std::regex_match(series.substr(brace), kLabels))
      read.problems.push_back("bad labels: " + line);
    std::string family = name;
    // The samples x_bucket, x_sum and x_count belong to family x if x was declared a histogram; a
    // counter that happens to end in _count stays a family of its own. std::min stops the length
    // from going below zero for names shorter than the suffix, and contains() comes first so that
    // the lookup in types adds no entry.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string base = name.substr(0, name.size() - std::min(name.size(), std::strlen(suffix)));
      if (name.ends_with(suffix) && types.contains(base) && types[base] == "histogram") family = base;
    }
    if (!types.contains(family)) read.problems.push_back("sample without TYPE: " + line);
    // On a change of family the old one is marked finished. With samples in the order a, b, a, the
    // step to b finishes a, and the third sample then finds its family already there and is
    // reported as split.
    if (family != current) {
      if (finished.contains(family)) read.problems.push_back("family's samples split: " + line);
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    // An empty value needs its own test: strtod stops at once on the terminating zero, which looks
    // the same as having read everything.
    if (value.empty() || *end != '\0') read.problems.push_back("bad value: " + line);
    if (!read.samples.emplace(series, number).second) read.problems.push_back("series twice: " + line);
  }
  for (const auto& [family, type] : types)
    if (!helps.contains(family)) read.problems.push_back("TYPE without HELP: " + family);
  return read;
}

// One tunnel's entry in a receiver's configuration, as JSON text that the tests join with commas.
// The target is always on this machine, at one of the echo service's ports.
std::string TunnelConfig(const std::string& host, unsigned short listen_port, const std::string& transport,
                         unsigned short target_port) {
  return Json{{"hostname", host},       {"listenPort", listen_port}, {"transport", transport},
              {"targetHost", "127.0.0.1"}, {"targetPort", target_port}, {"roles", {"ops"}}}
      .dump();
}

// The client's record of a tunnel. The host and port must be the same as in the receiver's
// TunnelConfig, because the hash is made from these two and is how both sides name the tunnel. A
// record without such an entry is a tunnel the receiver does not know.
profiles::TunnelPtr Record(const std::string& host, unsigned short listen_port, const std::string& transport) {
  auto tunnel = std::make_shared<profiles::Tunnel>();
  tunnel->Hostname = host;
  tunnel->ListenPort = listen_port;
  tunnel->FriendlyName = host;
  tunnel->Transport = transport;
  tunnel->Hash = profiles::TunnelHash(host, listen_port);
  return tunnel;
}

class ClientMetrics : public ::testing::Test {
 protected:
  ClientMetrics() : hosts_path_(dir_.Write("hosts", "127.0.0.1 localhost\n")) {
    // The recording aliaser takes the place of one that would change the machine's network
    // interfaces, and the hosts file is a temporary one.
    hosts_.Startup(std::make_unique<testing::RecordingAliaser>());
    AddControlRoutes(control_, services_);
    pool_.Start();
  }
  // The pool stops while the registry, hosts and router still exist, as listeners and relays on
  // its threads may be using them.
  ~ClientMetrics() override { pool_.StopAndJoin(); }

  std::pair<unsigned, std::string> Control(http::Verb method, const std::string& target,
                                           std::string* content_type = nullptr) {
    auto context = std::make_shared<http::Context>(http::Request(method, target, 11), tcp::endpoint());
    asio::co_spawn(pool_.at(0), control_.Dispatch(*context), asio::use_future).get();
    if (content_type) *content_type = std::string(context->response()[boost::beast::http::field::content_type]);
    return {context->response().result_int(), context->response().body()};
  }
  // Goes through the control API's own route, so the status and the content type are checked on
  // every scrape. The raw text is kept for failure messages and for searches that the parsed form
  // cannot answer.
  Exposition Scrape() {
    std::string content_type;
    auto [status, body] = Control(http::Verb::get, "/metrics", &content_type);
    EXPECT_EQ(status, 200u) << body;
    EXPECT_EQ(content_type, "text/plain; version=0.0.4; charset=utf-8");
    last_body_ = body;
    return Parse(body);
  }
  // Adds an active profile of that receiver with a login and its tunnels.
  profiles::ProfilePtr Profile(const std::string& host, const std::vector<profiles::TunnelPtr>& tunnels,
                               bool bearer = false) {
    // The profile and its login are joined by the hash of the host. The token is a conspicuous
    // text so that a test can search the metrics for it.
    registry_.AddProfile(host, host, profiles::GetHash(host), true, tunnels);
    registry_.AddInternalProfile({.Hash = profiles::GetHash(host), .Token = "secret-login", .Cookie = "sess",
                                  .IsBearer = bearer, .ServiceAllowInsecureEndpoints = true});
    return *registry_.GetProfile(profiles::GetHash(host));
  }
  tcp::endpoint ConnectTunnel(const profiles::ProfilePtr& profile, const profiles::TunnelPtr& tunnel) {
    auto [status, body] = Control(http::Verb::post, "/connect/tunnel?profileHash=" + profile->Hash +
                                                        "&tunnelHash=" + tunnel->Hash);
    EXPECT_EQ(status, 200u) << body;
    // The alias is assigned while connecting, so it can only be read afterwards, and under the
    // registry's lock. If the connect failed, the alias is empty and make_address throws, which
    // ends the test.
    auto lock = registry_.Lock();
    return {asio::ip::make_address(tunnel->LoopbackAlias), static_cast<unsigned short>(tunnel->ListenPort)};
  }
  // A local connection to the tunnel that the service cannot open: it is closed unanswered.
  void Doomed(const tcp::endpoint& listener) {
    asio::io_context io;
    tcp::socket doomed(io);
    // This connect succeeds even though the tunnel cannot be opened, because the listener is local
    // and accepts first. The failure shows only in the blocking read, which returns when the
    // service closes the connection.
    doomed.connect(listener);
    char byte;
    boost::system::error_code ec;
    doomed.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the connection ends";
  }

  async::ContextPool pool_{2};
  testing::TempDir dir_;
  std::string hosts_path_;
  profiles::Registry registry_;
  host::HostNetwork hosts_{registry_, hosts_path_};
  Services services_{.registry = registry_, .hosts = hosts_, .pool = pool_};
  http::Router control_;
  std::string last_body_;
};

TEST_F(ClientMetrics, CountersMoveAsTheTrafficSaysAndFailedOpensCountByWhy) {
  testing::EchoServices echo;
  const unsigned short tcp_port = testing::FreePort(), udp_port = testing::FreePort();
  testing::Receiver open_receiver(R"({"authz": false, "cookie": "sess", "redisHost": "", "tunnels": [)" +
                                  TunnelConfig("echo.internal", tcp_port, "tcp", echo.tcp_port()) + "," +
                                  TunnelConfig("echo-udp.internal", udp_port, "udp", echo.udp_port()) + "]}");
  // Authorization on and its token store unreachable: every upgrade is refused with 401.
  const unsigned short locked_port = testing::FreePort();
  testing::Receiver locked_receiver(R"({"authz": true, "cookie": "sess", "redisHost": "127.0.0.1:)" +
                                    std::to_string(testing::FreePort()) + R"(", "tunnels": [)" +
                                    TunnelConfig("locked.internal", locked_port, "tcp", echo.tcp_port()) + "]}");

  const auto echo_tcp = Record("echo.internal", tcp_port, "tcp");
  const auto echo_udp = Record("echo-udp.internal", udp_port, "udp");
  // Three tunnels are made to fail in different ways: this one reaches a receiver that has no such
  // tunnel, locked reaches one that refuses it, and nowhere finds no receiver at all.
  const auto ghost = Record("ghost.internal", testing::FreePort(), "tcp");  // unknown to the receiver
  const auto locked = Record("locked.internal", locked_port, "tcp");
  const auto nowhere = Record("nowhere.internal", testing::FreePort(), "tcp");
  const auto work = Profile("127.0.0.1:" + std::to_string(open_receiver.port()), {echo_tcp, echo_udp, ghost});
  const auto guarded = Profile("127.0.0.1:" + std::to_string(locked_receiver.port()), {locked});
  // A receiver address where nothing listens, with a client-credentials login.
  const auto gone = Profile("127.0.0.1:" + std::to_string(testing::FreePort()), {nowhere}, /*bearer=*/true);
  // Neither active nor given a login, and never connected: this profile is there to be counted
  // under login="none".
  registry_.AddProfile("other.example", "home", profiles::GetHash("other.example"), false,
                       std::vector<profiles::TunnelPtr>{Record("db.internal", 5432, "tcp")});

  // Every figure is there from the first scrape; the counters are the process's, so the test
  // reads how far they move.
  const Exposition before = Scrape();
  ASSERT_TRUE(before.problems.empty()) << ::testing::PrintToString(before.problems) << last_body_;
  const std::string kToReceiver = "farrowlink_client_bytes_total{direction=\"to_receiver\"}";
  const std::string kFromReceiver = "farrowlink_client_bytes_total{direction=\"from_receiver\"}";
  const std::string kTotal = "farrowlink_client_connections_total";
  const std::string kOpen = "farrowlink_client_connections_open";
  const std::string kKeyExchange = "farrowlink_client_tunnel_open_failures_total{reason=\"key_exchange_failed\"}";
  const std::string kDial = "farrowlink_client_tunnel_open_failures_total{reason=\"dial_failed\"}";
  const std::string kRefused = "farrowlink_client_tunnel_open_failures_total{reason=\"refused\",status=\"401\"}";
  // The 401 series is left out of this list: it may not be there until a first refusal has been
  // counted. The others must be present before any traffic, even at 0.
  for (const std::string& series :
       {kToReceiver, kFromReceiver, kTotal, kOpen, kKeyExchange, kDial,
        std::string("farrowlink_client_tunnel_open_failures_total{reason=\"not_logged_in\"}"),
        std::string("farrowlink_client_tunnels_connected{transport=\"tcp\"}"),
        std::string("farrowlink_build_info{version=\"") + std::string(build::kVersion) + "\"}"})
    EXPECT_GE(before[series], 0) << series << " missing:\n" << last_body_;
  EXPECT_EQ(before["farrowlink_client_tunnels_connected{transport=\"tcp\"}"], 0);
  EXPECT_EQ(before[kOpen], 0);

  asio::io_context io;
  const tcp::endpoint tcp_listener = ConnectTunnel(work, echo_tcp);
  // ConnectTunnel returns a TCP endpoint for any tunnel, so only its address is used here and the
  // UDP port is given separately.
  const udp::endpoint udp_listener(ConnectTunnel(work, echo_udp).address(), udp_port);
  // The returned socket has to be kept: while it is open, the gauge of open connections stands at
  // 2, one for it and one for the UDP program.
  tcp::socket first = testing::SendEchoTraffic(io, tcp_listener, udp_listener);

  Doomed(ConnectTunnel(work, ghost));
  Doomed(ConnectTunnel(guarded, locked));
  Doomed(ConnectTunnel(gone, nowhere));

  // The relays count just after handing bytes on, and a failed open just after the close.
  Exposition after;
  // Both snapshots are captured by reference, so each call compares with the latest scrape that
  // settled has stored in after.
  const auto moved = [&](const std::string& series) { return after[series] - before[series]; };
  const auto settled = [&] {
    after = Scrape();
    // The echo services send back what they get, so both directions move by the same 6003 + 304 =
    // 6307 bytes. The refused series may have been missing at first and read as -1; max() makes
    // that 0, so that one refusal counts as 1 and not as 2.
    return moved(kFromReceiver) == 6003 + 304 && after[kOpen] == 2 && moved(kKeyExchange) == 1 && moved(kDial) == 1 &&
           after[kRefused] - std::max(before[kRefused], 0.0) == 1;
  };
  ASSERT_TRUE(testing::Eventually(settled)) << last_body_;
  EXPECT_TRUE(after.problems.empty()) << ::testing::PrintToString(after.problems) << last_body_;

  EXPECT_EQ(moved(kToReceiver), 6003 + 304);
  EXPECT_EQ(moved(kTotal), 3) << "two TCP connections and one UDP program; failed opens relay nothing";
  EXPECT_EQ(after[kOpen], 2) << "the first TCP connection and the UDP program";
  EXPECT_EQ(moved("farrowlink_client_tunnel_open_failures_total{reason=\"not_logged_in\"}"), 0);
  EXPECT_EQ(moved("farrowlink_client_tunnel_open_failures_total{reason=\"other\"}"), 0);
  // A tunnel counts as connected when its local listener is up, whether or not its receiver can be
  // reached. So the three whose opens failed are counted along with echo.internal, which makes
  // four.
  EXPECT_EQ(after["farrowlink_client_tunnels_connected{transport=\"tcp\"}"], 4);
  EXPECT_EQ(after["farrowlink_client_tunnels_connected{transport=\"udp\"}"], 1);
  // The work and guarded profiles have cookie logins, gone has the bearer login, and the profile
  // without a login is the fourth.
  EXPECT_EQ(after["farrowlink_client_profiles{login=\"browser\"}"], 2);
  EXPECT_EQ(after["farrowlink_client_profiles{login=\"client_credentials\"}"], 1);
  EXPECT_EQ(after["farrowlink_client_profiles{login=\"none\"}"], 1);
  EXPECT_GT(after["process_open_fds"], 0);
  EXPECT_EQ(last_body_.find("secret-login"), std::string::npos) << "no login leaves the service";

  // Reconnected, a tunnel's own counts start over (status shows that); the service's do not.
  first.close();
  // Waits for the closed connection to leave the gauge before the tunnel is disconnected, so that
  // its last counts are in. The UDP program is the one still open.
  ASSERT_TRUE(testing::Eventually([&] { return Scrape()[kOpen] == 1; })) << last_body_;
  const std::string query = "?profileHash=" + work->Hash + "&tunnelHash=" + echo_tcp->Hash;
  ASSERT_EQ(Control(http::Verb::delete_, "/connect/tunnel" + query).first, 200u);
  (void)ConnectTunnel(work, echo_tcp);
  const Exposition reconnected = Scrape();
  // Compared with the figures from before the disconnect: neither taking the tunnel down nor
  // bringing it back moves them, as no new connection has been made through it.
  EXPECT_EQ(reconnected[kFromReceiver], after[kFromReceiver]);
  EXPECT_EQ(reconnected[kTotal], after[kTotal]);
}

// The receiver's side of the same traffic: its byte counters move while a transfer runs (not
// only when the connection ends), UDP tunnels are counted too, and a connection's end adds
// nothing twice.
TEST_F(ClientMetrics, TheReceiverCountsBytesWhileAConnectionRunsAndForUdp) {
  testing::EchoServices echo;
  const unsigned short tcp_port = testing::FreePort(), udp_port = testing::FreePort();
  testing::Receiver receiver(R"({"authz": false, "cookie": "sess", "redisHost": "", "tunnels": [)" +
                             TunnelConfig("echo.internal", tcp_port, "tcp", echo.tcp_port()) + "," +
                             TunnelConfig("echo-udp.internal", udp_port, "udp", echo.udp_port()) + "]}");
  const auto echo_tcp = Record("echo.internal", tcp_port, "tcp");
  const auto echo_udp = Record("echo-udp.internal", udp_port, "udp");
  const auto work = Profile("127.0.0.1:" + std::to_string(receiver.port()), {echo_tcp, echo_udp});
  std::string scraped;
  // Asks the receiver itself over HTTP, not the client's control API, and reads a fresh answer on
  // each call. The text is kept for the failure messages.
  const auto receiver_figures = [&] {
    const testing::RawResponse answer = testing::Request(receiver.port(), "GET", "/metrics", "Accept: text/plain\r\n");
    scraped = answer.body;
    return Parse(answer.body);
  };
  const std::string kToTarget = "farrowlink_receiver_bytes_total{direction=\"to_target\"}";
  const std::string kFromTarget = "farrowlink_receiver_bytes_total{direction=\"from_target\"}";
  const std::string kTcpOpen = "farrowlink_receiver_tunnels_open{transport=\"tcp\"}";

  asio::io_context io;
  tcp::socket running(io);
  running.connect(ConnectTunnel(work, echo_tcp));
  // Each block is read back in full before the next is sent, so when the loop ends exactly 1000 +
  // 5000 = 6000 bytes have crossed each way and nothing is on its way.
  for (std::size_t size : {1000, 5000}) {
    const std::string sent(size, 'x');
    asio::write(running, asio::buffer(sent));
    std::string back(size, '\0');
    asio::read(running, asio::buffer(back));
  }
  const udp::endpoint udp_listener(ConnectTunnel(work, echo_udp).address(), udp_port);
  udp::socket program(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Datagrams of 4 and 300 bytes, 304 in all, and each is echoed, so both directions gain the same
  // amount.
  for (const std::string& datagram : {std::string("ping"), std::string(300, 'u')})
    testing::ExchangeDatagram(program, udp_listener, datagram);

  // Both tunnels still open: what crossed is counted already.
  const auto counted = [&] {
    // One scrape supplies both figures, so they belong to the same moment. The sum can only reach
    // 6304 if the UDP tunnel is counted along with the TCP one.
    const Exposition figures = receiver_figures();
    return figures[kToTarget] == 6000 + 304 && figures[kFromTarget] == 6000 + 304;
  };
  EXPECT_TRUE(testing::Eventually(counted)) << scraped;
  const Exposition during = receiver_figures();
  EXPECT_EQ(during[kTcpOpen], 1) << "the TCP connection was still open when counted";
  EXPECT_TRUE(during.problems.empty()) << ::testing::PrintToString(during.problems) << scraped;
  EXPECT_EQ(scraped.find("farrowlink_client_"), std::string::npos) << "the receiver shows only its own figures";

  // Its end adds nothing more.
  running.close();
  // The totals are read only once the receiver has noticed the end. Read any earlier, they would
  // not show whether closing the connection counts its bytes a second time.
  ASSERT_TRUE(testing::Eventually([&] { return receiver_figures()[kTcpOpen] == 0; })) << scraped;
  const Exposition after = receiver_figures();
  EXPECT_EQ(after[kToTarget], 6000 + 304) << scraped;
  EXPECT_EQ(after[kFromTarget], 6000 + 304) << scraped;
}

TEST(ClientMetricsParse, CatchesWhatAScraperRejects) {
  // The problem is a part of the expected message, not all of it. Most rows are correct except for
  // a single fault, so that each check in Parse is seen to catch its own case.
  struct Case {
    std::string text;
    std::string problem;  // empty: reads clean
  } cases[] = {
      {"# HELP a_total A.\n# TYPE a_total counter\na_total{x=\"1\"} 2\na_total{x=\"2\"} 3\n", ""},
      {"# HELP a A.\n# TYPE a gauge\n# HELP a A.\na 1\n", "second HELP"},
      {"# HELP a A.\n# TYPE a gauge\n# TYPE a gauge\na 1\n", "second TYPE"},
      {"a 1\n", "sample without TYPE"},
      {"# HELP a-b A.\n# TYPE a-b gauge\na-b 1\n", "bad family name"},
      {"# HELP a A.\n# TYPE a gauge\na{x=1} 1\n", "bad labels"},
      {"# HELP a A.\n# TYPE a gauge\n# HELP b B.\n# TYPE b gauge\na 1\nb 1\na{x=\"y\"} 1\n", "split"},
      {"# HELP a A.\n# TYPE a gauge\na one\n", "bad value"},
  };
  for (const Case& c : cases) {
    const Exposition read = Parse(c.text);
    if (c.problem.empty()) {
      EXPECT_TRUE(read.problems.empty()) << c.text << ::testing::PrintToString(read.problems);
      continue;
    }
    // One matching problem is enough, since a text may break more than one rule: the name a-b is
    // reported for its HELP line, its TYPE line and its sample.
    const bool found = std::any_of(read.problems.begin(), read.problems.end(),
                                   [&](const std::string& p) { return p.find(c.problem) != std::string::npos; });
    EXPECT_TRUE(found) << c.text << ::testing::PrintToString(read.problems);
  }
}

// The command prints the service's text as it came (a textfile collector's file); without a
// service it prints nothing on standard output and fails.
TEST(ClientMetricsCommand, PrintsTheExpositionOrNothingAndStatusOne) {
  const std::string exposition = "# HELP farrowlink_client_connections_total T.\n"
                                 "# TYPE farrowlink_client_connections_total counter\n"
                                 "farrowlink_client_connections_total 7\n";
  // Knows only the one path; anything else the command might ask for gets a 404, and the request
  // count below would show it.
  testing::ControlStub service([&](const testing::StubRequest& request) -> testing::StubAnswer {
    if (request.path == "/metrics") return {200, exposition, "text/plain; version=0.0.4; charset=utf-8"};
    return {404, "404 page not found", "text/plain"};
  });
  // Taken once and used for both runs, so that after the stop the command still looks in the same
  // place and finds nobody there.
  auto env = service.Env();
  testing::RunResult run = testing::RunToEnd({FARROWLINK_BINARY, "status", "--output", "prometheus"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, exposition);
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(service.Requests()[0].Line(), "GET /metrics");

  service.Stop();
  // The short form of the option must behave like the long one. Standard output stays empty on
  // failure, so a collector that reads it never gets an error message as metrics; the reason goes
  // to standard error.
  run = testing::RunToEnd({FARROWLINK_BINARY, "status", "-o", "prometheus"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("not running"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace farrowlink::client::endpoints
