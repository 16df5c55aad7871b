// A real Prometheus server scrapes a running receiver once a second; after tunnel connections
// and a refused upgrade, its query API shows the counters moved by exactly that traffic.
// Prometheus comes from the Debian package `prometheus`; without it the test is skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "lib/pqc/exchange.h"
#include "lib/pqc/frame.h"
#include "lib/ws/websocket.h"
#include "receiver/config/config.h"
#include "support/async_net.h"
#include "support/echo_service.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/receiver.h"

namespace farrowlink::testing {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
constexpr char kPrometheus[] = "/usr/bin/prometheus";

// A tunnel connection that sends payload, reads its echo and closes.
void EchoThroughTunnel(const std::string& url, const std::string& payload) {
  // The order is fixed: the shared secret arrives first, since both the request and the echo are
  // encrypted with it. ASSERT_TRUE expands to a plain return, which a coroutine may not contain,
  // hence the CO_ form.
  RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto socket = co_await ws::Dial(io, url);
    CO_ASSERT_TRUE(socket.has_value());
    auto secret = co_await pqc::ReceiveSharedSecret(*socket);
    CO_ASSERT_TRUE(secret.has_value());
    auto sealed = pqc::Encrypt(secret->span(), Bytes(payload.begin(), payload.end()));
    CO_ASSERT_TRUE(sealed.has_value());
    // One binary message carries the nonce followed directly by the ciphertext.
    Bytes frame(sealed->nonce.begin(), sealed->nonce.end());
    frame.insert(frame.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
    CO_ASSERT_TRUE(co_await (*socket)->WriteBinary(frame));
    std::size_t echoed = 0;
    // The echo may come back split over several messages, say 600 and 400 bytes for a payload of
    // 1000, so the loop adds up decrypted lengths until the whole payload is back. The content is
    // not compared, and an empty payload reads nothing.
    while (echoed < payload.size()) {
      auto answer = co_await (*socket)->Read();
      CO_ASSERT_TRUE(answer.has_value());
      auto opened = pqc::Decrypt(secret->span(), answer->payload);
      CO_ASSERT_TRUE(opened.has_value());
      echoed += opened->size();
    }
    (void)co_await (*socket)->SendClose(ws::kCloseNormal);
  });
}

// The value of an instant query's first series, or nullopt while Prometheus has none.
std::optional<double> Query(unsigned short port, const std::string& promql) {
  // PromQL is full of characters with a meaning in a URL: left as it is, the plus in le="+Inf"
  // could be read as a space, so it travels as %2B.
  const std::string target =
      "/api/v1/query?query=" + boost::urls::encode(promql, boost::urls::unreserved_chars);
  const RawResponse answer = Request(port, "GET", target);
  // A failed request, an unreadable body and an empty result all give nullopt rather than 0, so
  // that a caller polling for 0 does not take a missing series for a match.
  if (answer.status != 200) return std::nullopt;
  // With exceptions off, a malformed body becomes a discarded value, which the is_object check
  // below turns away.
  const Json body = Json::parse(answer.body, nullptr, false);
  if (!body.is_object() || body.value("status", "") != "success") return std::nullopt;
  const Json& result = body["data"]["result"];
  if (!result.is_array() || result.empty()) return std::nullopt;
  // A sample is a pair of timestamp and value, the value written as a string: [1700000000, "1234"]
  // gives 1234.0.
  return std::stod(result[0]["value"][1].get<std::string>());
}

// Prometheus scrapes the receiver's figures on the tunnel port, or on the address of their own
// when metrics_address is set (FARROWLINK_RECEIVER_METRICS_ADDRESS).
void ExpectCountersMoveAsTheTrafficSays(bool metrics_address) {
  EchoServices echo;
  const Json config = {{"tunnels",
                        {{{"hostname", "db.internal"},
                          {"listenPort", 5432},
                          {"transport", "tcp"},
                          {"targetHost", "127.0.0.1"},
                          {"targetPort", echo.tcp_port()}}}}};
  const unsigned short metrics_port = metrics_address ? FreePort() : 0;
  std::map<std::string, std::optional<std::string>> env;
  if (metrics_address) env["FARROWLINK_RECEIVER_METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(metrics_port);
  Receiver receiver(config.dump(), env);
  // Only the scrape moves to the other port; the tunnels are dialled on receiver.port() in both
  // modes.
  const unsigned short scraped = metrics_address ? metrics_port : receiver.port();

  TempDir dir;
  const unsigned short prometheus_port = FreePort();
  // Prometheus rejects a scrape timeout longer than the interval, so both are 1s. The job name
  // becomes the job label that the queries below select by.
  const std::string prometheus_config = dir.Write("prometheus.yml", "global:\n"
                                                                   "  scrape_interval: 1s\n"
                                                                   "  scrape_timeout: 1s\n"
                                                                   "scrape_configs:\n"
                                                                   "  - job_name: farrowlink-receiver\n"
                                                                   "    static_configs:\n"
                                                                   "      - targets: ['127.0.0.1:" +
                                                                       std::to_string(scraped) + "']\n");
  ChildProcess prometheus({kPrometheus, "--config.file=" + prometheus_config,
                           "--storage.tsdb.path=" + dir.path() + "/data",
                           "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)});
  ASSERT_TRUE(WaitForPort(prometheus_port, std::chrono::seconds(30))) << prometheus.Stderr();
  // The scrape works before any traffic: the target is up and every series is there at 0.
  ASSERT_TRUE(Eventually([&] { return Query(prometheus_port, "up{job=\"farrowlink-receiver\"}") == 1.0; },
                         std::chrono::seconds(30), "the receiver scraped and up"))
      << prometheus.Stderr();

  // The tunnel id is derived from the hostname and listen port, so both must match the
  // configuration above.
  const std::string url = "ws://127.0.0.1:" + std::to_string(receiver.port()) + "/ws/" +
                          receiver::config::GetTunnelId("db.internal", 5432);
  // Two connections of different sizes make 1000 + 234 = 1234 bytes each way, so the connection
  // count and the byte count are told apart.
  EchoThroughTunnel(url, std::string(1000, 'a'));
  EchoThroughTunnel(url, std::string(234, 'b'));
  // A page of another origin is refused before any tunnel starts.
  RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    ws::DialOptions options;
    options.headers = {{"Origin", "http://elsewhere.example"}};
    auto refused = co_await ws::DialDetailed(io, url, std::move(options));
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().status, 403);
  });

  struct Expected {
    const char* query;
    double value;
  };
  // The receiver is fresh, so these are absolute values. The refused upgrade shows up under its
  // reason alone: connections and upgrade durations stay at 2. Buckets are cumulative, so the +Inf
  // one counts every observation.
  const Expected expected[] = {
      {"farrowlink_receiver_tunnel_connections_total{transport=\"tcp\"}", 2},
      {"farrowlink_receiver_tunnels_open{transport=\"tcp\"}", 0},
      {"farrowlink_receiver_upgrades_refused_total{reason=\"foreign_origin\"}", 1},
      {"farrowlink_receiver_bytes_total{direction=\"to_target\"}", 1234},
      {"farrowlink_receiver_bytes_total{direction=\"from_target\"}", 1234},
      {"farrowlink_receiver_key_exchange_duration_seconds_count", 2},
      {"farrowlink_receiver_upgrade_duration_seconds_bucket{le=\"+Inf\"}", 2},
      {"farrowlink_build_info", 1},
  };
  // A scrape lags the traffic, so each value is polled. A missing series compares unequal to any
  // number and is polled again; the failure message shows it as -1.
  for (const Expected& e : expected)
    EXPECT_TRUE(Eventually([&] { return Query(prometheus_port, e.query) == e.value; }, std::chrono::seconds(30),
                           e.query))
        << e.query << " is " << Query(prometheus_port, e.query).value_or(-1) << ", expected " << e.value;
  // One query is enough here, as the scrapes that brought the series above are already stored; a
  // missing series counts as 0 and fails.
  EXPECT_TRUE(Query(prometheus_port, "process_resident_memory_bytes{job=\"farrowlink-receiver\"}").value_or(0) > 0);
  prometheus.Kill();
}

TEST(ReceiverPrometheusScrape, CountersMoveAsTheTrafficSays) {
  if (!std::filesystem::exists(kPrometheus))
    GTEST_SKIP() << kPrometheus << " is missing: install the Debian package prometheus to run this test";
  // A failed ASSERT in the helper returns from the helper only, so nothing that depends on its
  // success may follow this call.
  ExpectCountersMoveAsTheTrafficSays(/*metrics_address=*/false);
}

TEST(ReceiverPrometheusScrape, CountersMoveAsTheTrafficSaysOnTheMetricsAddress) {
  if (!std::filesystem::exists(kPrometheus))
    GTEST_SKIP() << kPrometheus << " is missing: install the Debian package prometheus to run this test";
  ExpectCountersMoveAsTheTrafficSays(/*metrics_address=*/true);
}

}  // namespace
}  // namespace farrowlink::testing
