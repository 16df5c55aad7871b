// The audit record's text and whose address it names.
#include "receiver/audit/audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace farrowlink::receiver::audit {
namespace {

using boost::asio::ip::make_address;

TEST(AuditForwardedClient, TheHeaderCountsOnlyFromATrustedProxy) {
  // The list mixes commas and spaces as separators, and networks with a bare address, which stands
  // for itself alone.
  const auto trusted = ParseNetworks("10.0.0.0/8, 192.168.1.7 fd00::/8");
  ASSERT_TRUE(trusted) << trusted.error().text();
  struct Case {
    const char* peer;
    const char* forwarded_for;
    std::optional<std::string> client;
  };
  const Case cases[] = {
      {"203.0.113.9", "198.51.100.1", std::nullopt},          // anyone may write the header
      {"10.1.2.3", "198.51.100.1", "198.51.100.1"},           // the balancer's word
      {"192.168.1.7", "198.51.100.1", "198.51.100.1"},        // a single trusted address
      {"192.168.1.8", "198.51.100.1", std::nullopt},          // its neighbour is not trusted
      {"10.1.2.3", "1.2.3.4, 198.51.100.1, 10.9.9.9", "198.51.100.1"},  // past our own proxies, no further
      {"10.1.2.3", "", std::nullopt},
      {"10.1.2.3", "not-an-address", std::nullopt},
      {"::ffff:10.1.2.3", "2001:db8::5", "2001:db8::5"},      // an IPv4 balancer on a dual-stack socket
      {"fd12::1", " 198.51.100.1 ", "198.51.100.1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ForwardedClient(make_address(c.peer), c.forwarded_for, *trusted), c.client)
        << c.peer << " forwarding " << c.forwarded_for;
}

TEST(AuditForwardedClient, ProxyListsThatDoNotParseAreRefused) {
  // In turn: a prefix beyond 32 bits, a missing prefix length, a host name, a prefix beyond 128
  // bits, and a stray character after the number.
  for (const char* text : {"10.0.0.0/33", "10.0.0.1/", "example.com", "::1/129", "10.0.0.0/8x"})
    EXPECT_FALSE(ParseNetworks(text)) << text;
  // Empty text is no error: it parses to a list without networks, unlike the refused ones above.
  const auto none = ParseNetworks("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(AuditRecordText, OneLineOfJsonWithEveryFieldAndUtcMilliseconds) {
  Record record;
  // 1,700,000,000 s after the epoch is 22:13:20 UTC, and the last 123 ms must survive as .123.
  // Adding 2,500 ms gives 22.623 for the end.
  record.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  record.end = record.start + std::chrono::milliseconds(2'500);
  record.subject = "u-1";
  // A raw newline would split the record over two lines and a raw quote would end the string
  // early, so both must be escaped and come back unchanged after parsing.
  record.username = "ann\n\"quoted\"";
  record.tunnel = "db.example:5432";
  record.transport = "tcp";
  record.peer = "127.0.0.1:5000";
  record.client = "198.51.100.1";
  record.bytes_to_target = 10;
  record.bytes_from_target = 20;
  record.ended = "client closed";
  const std::string line = ToJson(record);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["start"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(parsed["end"], "2023-11-14T22:13:22.623Z");
  EXPECT_DOUBLE_EQ(parsed["duration_seconds"].get<double>(), 2.5);
  EXPECT_EQ(parsed["preferred_username"], "ann\n\"quoted\"");
  EXPECT_EQ(parsed["client"], "198.51.100.1");
  EXPECT_EQ(parsed["bytes_from_target"], 20);
  EXPECT_EQ(parsed["ended"], "client closed");
  // Without a client the key is left out altogether, not written as null.
  record.client.reset();
  EXPECT_FALSE(nlohmann::json::parse(ToJson(record)).contains("client"));
}

}  // namespace
}  // namespace farrowlink::receiver::audit
