/*
 * Checks a cache of resolved endpoints, keyed by host and port, against hand-made time points, so
 * that expiry and eviction show without any sleeping. Answers go in through At, which gives them
 * distinct endpoint ports, and come back through PortOf, so the port number tells which answer was
 * found. Steps within a test build on one another: what an earlier Keep or Forget left behind
 * decides what a later Find returns.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/net/name_cache.h"

namespace farrowlink::net {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

NameCache::Endpoints At(const std::string& host, const std::string& port, std::uint16_t where) {
  return NameCache::Endpoints::create(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), where), host, port);
}

// A missing answer and an empty one both read as 0, so the answers in these tests carry ports
// other than 0.
std::uint16_t PortOf(const std::optional<NameCache::Endpoints>& found) {
  return found && !found->empty() ? found->begin()->endpoint().port() : 0;
}

TEST(NameCache, KeepsAnAnswerForItsTimeAndForgetsOnRequest) {
  const auto start = NameCache::Clock::time_point() + 1h;
  NameCache names(30s, 8);
  names.Keep("receiver.example", "443", At("receiver.example", "443", 1001), start);
  names.Keep("receiver.example", "9997", At("receiver.example", "9997", 1002), start);

  EXPECT_EQ(PortOf(names.Find("receiver.example", "443", start + 29s)), 1001);
  EXPECT_EQ(PortOf(names.Find("receiver.example", "9997", start + 29s)), 1002);  // the port is part of the key
  EXPECT_FALSE(names.Find("other.example", "443", start).has_value());
  // The end is exclusive: with a life of 30s the answer is found at 29s and gone at exactly 30s.
  EXPECT_FALSE(names.Find("receiver.example", "443", start + 30s).has_value());  // out of time

  names.Forget("receiver.example", "9997");
  EXPECT_FALSE(names.Find("receiver.example", "9997", start).has_value());

  // A new answer replaces the old and starts its time again.
  names.Keep("receiver.example", "443", At("receiver.example", "443", 1003), start + 40s);
  // Kept again at 40s, the name now lasts until 70s; counted from the first Keep it would have
  // ended at 30s.
  EXPECT_EQ(PortOf(names.Find("receiver.example", "443", start + 60s)), 1003);

  // An empty answer is not an answer.
  names.Keep("empty.example", "443", NameCache::Endpoints(), start);
  EXPECT_FALSE(names.Find("empty.example", "443", start).has_value());
}

TEST(NameCache, AFullCacheMakesRoomFromTheEntriesNearestTheirEnd) {
  const auto start = NameCache::Clock::time_point() + 1h;
  NameCache names(30s, 2);
  names.Keep("a.example", "1", At("a.example", "1", 1), start);
  names.Keep("b.example", "1", At("b.example", "1", 2), start + 10s);
  names.Keep("c.example", "1", At("c.example", "1", 3), start + 20s);  // a goes: it ends first
  // By time alone a would last until 30s, so a miss at 20s can only come from the limit of two
  // entries.
  EXPECT_FALSE(names.Find("a.example", "1", start + 20s).has_value());
  EXPECT_EQ(PortOf(names.Find("b.example", "1", start + 20s)), 2);
  EXPECT_EQ(PortOf(names.Find("c.example", "1", start + 20s)), 3);

  // Replacing a kept name takes no room from the others.
  names.Keep("c.example", "1", At("c.example", "1", 4), start + 21s);
  EXPECT_EQ(PortOf(names.Find("b.example", "1", start + 21s)), 2);
  EXPECT_EQ(PortOf(names.Find("c.example", "1", start + 21s)), 4);
}

}  // namespace
}  // namespace farrowlink::net
