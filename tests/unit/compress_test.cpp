/*
 * Checks gzip compression of tunnel payloads, the size bound on inflating them and the statistics
 * kept about both. The calls take an input, an on/off flag and a caller's buffer, and return a
 * view of the bytes or an error; with the flag off the view is the input itself. Format and bound
 * tests pass hand-made or damaged streams through DecompressData. Statistics are shared by the
 * process and count each enabled call, so their exact counts are checked in a child process where
 * nothing else has run.
 */
#include "lib/compress/compress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/process.h"

namespace farrowlink::compress {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Repeats a 15-character phrase; the modulus stops short of the literal's terminating zero, so
// byte 15 is 't' again. Such repetition lets the tests expect very small output.
Bytes Compressible(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>("tunnel payload "[i % 15]);
  return bytes;
}

// The empty payload matters: it still has to become a complete gzip stream, and come back as zero
// bytes instead of an error.
TEST(Compress, RoundTripsAnyPayload) {
  for (const Bytes& payload : {Bytes{}, Text("x"), Compressible(100000)}) {
    SCOPED_TRACE(payload.size());
    Bytes packed, unpacked;
    auto compressed = CompressData(payload, true, packed);
    ASSERT_TRUE(compressed.has_value()) << compressed.error().text();
    // Ten bytes of header and eight of trailer make 18. The check is fatal because the next two
    // lines read the magic bytes by index.
    ASSERT_GE(compressed->size(), 18u);  // gzip header and trailer at least
    EXPECT_EQ((*compressed)[0], 0x1f);
    EXPECT_EQ((*compressed)[1], 0x8b);
    auto restored = DecompressData(*compressed, true, unpacked);
    ASSERT_TRUE(restored.has_value()) << restored.error().text();
    EXPECT_EQ(Bytes(restored->begin(), restored->end()), payload);
  }
  Bytes packed;
  ASSERT_TRUE(CompressData(Compressible(100000), true, packed).has_value());
  EXPECT_LT(packed.size(), 1000u);
}

TEST(Compress, DecompressesStreamsOfOtherGzipWriters) {
  // "hello, gzip\n" as written by the gzip command, twice: concatenated members are one stream.
  const Bytes member = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb, 0x48,
                        0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x48, 0xaf, 0xca, 0x2c, 0xe0, 0x02, 0x00,
                        0x86, 0x1f, 0x82, 0xa4, 0x0c, 0x00, 0x00, 0x00};
  // RFC 1952 lets a gzip file hold several members in a row, so a decoder that stops at the first
  // trailer would lose the second greeting.
  Bytes twice = member;
  twice.insert(twice.end(), member.begin(), member.end());
  Bytes out;
  auto one = DecompressData(member, true, out);
  ASSERT_TRUE(one.has_value()) << one.error().text();
  EXPECT_EQ(Bytes(one->begin(), one->end()), Text("hello, gzip\n"));
  auto two = DecompressData(twice, true, out);
  ASSERT_TRUE(two.has_value()) << two.error().text();
  EXPECT_EQ(Bytes(two->begin(), two->end()), Text("hello, gzip\nhello, gzip\n"));
}

TEST(Compress, RejectsWhatIsNotAWholeGzipStream) {
  Bytes good;
  ASSERT_TRUE(CompressData(Compressible(5000), true, good).has_value());
  Bytes bad_checksum = good;
  // The trailer is the last eight bytes, a four-byte CRC-32 and then the four-byte length, so the
  // sixth byte from the end lies in the checksum.
  bad_checksum[bad_checksum.size() - 6] ^= 0x01;  // the CRC-32 in the trailer
  Bytes bad_length = good;
  // The length is little-endian, so the last byte is its highest: the flip makes 5000 read as 5000
  // + 16777216. Data and checksum stay right, and only the length check can catch it.
  bad_length[bad_length.size() - 1] ^= 0x01;  // ISIZE
  Bytes corrupt = good;
  // Lands beyond the ten-byte header, so the damage is in the compressed data.
  corrupt[12] ^= 0xff;
  Bytes trailing_garbage = good;
  // These bytes do not start with the gzip magic, so they cannot pass for another member.
  trailing_garbage.insert(trailing_garbage.end(), {'j', 'u', 'n', 'k'});

  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"empty", {}},
      {"plain text", Text("definitely not gzip")},
      {"truncated", Bytes(good.begin(), good.end() - 9)},
      {"header only", Bytes(good.begin(), good.begin() + 10)},
      {"bad checksum", bad_checksum},
      {"bad length", bad_length},
      {"corrupt data", corrupt},
      {"trailing garbage", trailing_garbage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand so that the emptiness check below proves the call cleared the buffer; an
    // empty one would pass untouched.
    Bytes out = Text("stale");
    auto result = DecompressData(c.input, true, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().text().empty());
    EXPECT_TRUE(out.empty());  // a failure hands back no bytes
  }
}

TEST(Compress, AFrameMayInflateToTheBoundAndNoFurther) {
  // Zeros compress about a thousandfold: a frame of a few kilobytes that would take gigabytes
  // unbounded. Exactly the bound passes; a byte more, or a second member past it, fails.
  Bytes at_bound, over_bound;
  ASSERT_TRUE(CompressData(Bytes(kMaxDecompressedFrame, 0), true, at_bound).has_value());
  ASSERT_TRUE(CompressData(Bytes(kMaxDecompressedFrame + 1, 0), true, over_bound).has_value());
  Bytes half;
  // Each half is 524289 bytes and fits alone, but together they make 1048578, two over the bound.
  // The limit must therefore count output across members, not restart with each one.
  ASSERT_TRUE(CompressData(Bytes(kMaxDecompressedFrame / 2 + 1, 0), true, half).has_value());
  Bytes two_halves = half;
  two_halves.insert(two_halves.end(), half.begin(), half.end());
  EXPECT_LT(over_bound.size(), 4096u);

  Bytes out;
  auto fits = DecompressData(at_bound, true, out);
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  EXPECT_EQ(fits->size(), kMaxDecompressedFrame);
  for (const Bytes* bomb : {&over_bound, &two_halves}) {
    auto refused = DecompressData(*bomb, true, out);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "gzip: decompressed frame exceeds 1048576 bytes");
    EXPECT_TRUE(out.empty());
    // Clearing a vector does not shrink it, so capacity still shows how far the buffer grew. The
    // one spare byte leaves room to notice that output goes past the bound.
    EXPECT_LE(out.capacity(), kMaxDecompressedFrame + 1) << "the output never grew past the bound";
  }
}

// Comparing data pointers shows that nothing is copied, so the result lives only as long as the
// input. The payload is not gzip, yet decompressing succeeds because the flag skips parsing
// altogether.
TEST(Compress, FlagOffHandsBackTheInputItself) {
  const Bytes payload = Compressible(300);
  Bytes untouched = Text("untouched");
  auto compressed = CompressData(payload, false, untouched);
  auto decompressed = DecompressData(payload, false, untouched);
  ASSERT_TRUE(compressed && decompressed);
  EXPECT_EQ(compressed->data(), payload.data());
  EXPECT_EQ(compressed->size(), payload.size());
  EXPECT_EQ(decompressed->data(), payload.data());
  EXPECT_EQ(untouched, Text("untouched"));
}

// Rounds to the nearest second, half upwards: 499ms is "0s" and 500ms is "1s". Leading zero units
// are dropped but inner ones stay, as in "1h0m5s", and hours never turn into days.
TEST(Compress, RunningTimeIsCompact) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {499ms, "0s"},        {500ms, "1s"},      {6s, "6s"},
      {4min + 5s, "4m5s"}, {1h + 2min + 3s, "1h2m3s"}, {1h + 5s, "1h0m5s"}, {60s, "1m0s"},
      {26h, "26h0m0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(CompactDuration(c.elapsed), c.want) << c.elapsed.count();
}

// The statistics belong to the whole process and are never reset, so the checks that need
// them empty run in a fresh copy of this test binary.
constexpr const char* kFreshProcessVariable = "FARROWLINK_TEST_FRESH_COMPRESSION_STATS";

TEST(CompressStatisticsFreshProcess, RecordOnlyWhenEnabledAndReportEveryHundredth) {
  if (std::getenv(kFreshProcessVariable) == nullptr) GTEST_SKIP() << "runs in the child of CompressStatistics";
  testing::LogCapture capture;
  const Bytes payload = Compressible(2048);
  Bytes out;

  ASSERT_TRUE(CompressData(payload, false, out).has_value());
  ASSERT_TRUE(DecompressData(payload, false, out).has_value());
  EXPECT_EQ(GetCompressionReport(), "No compression data available");
  EXPECT_EQ(capture.CountLines("📊"), 0u);

  // Under 1 KiB counted, the per-KiB figure divides by zero: NaN while no whole millisecond has
  // been counted either (0.9 ms adds nothing), an infinity after.
  UpdateCompressionMetrics(100, 50, 900us, true);
  // This call adds one whole millisecond while the 200 bytes so far still count as zero KiB, so
  // the figure goes from 0/0 to 1/0.
  UpdateCompressionMetrics(100, 50, 1500us, true);
  EXPECT_EQ(capture.CountLines("📊 Compression: 50.0% of original, NaNms/KB, Saved: 0.00 MB total"), 1u);
  EXPECT_EQ(capture.CountLines("📊 Compression: 50.0% of original, +Infms/KB, Saved: 0.00 MB total"), 1u);

  Bytes packed;
  ASSERT_TRUE(CompressData(payload, true, packed).has_value());
  EXPECT_EQ(capture.CountLines("📊 Compression: "), 3u);
  // The index is the operation's number: two metric updates and one compression came before, so 4
  // to 99 adds 96 decompressions and stops one short of a report.
  for (int i = 4; i <= 99; ++i) ASSERT_TRUE(DecompressData(packed, true, out).has_value());
  EXPECT_EQ(capture.CountLines("📊 Decompression: "), 96u);
  EXPECT_EQ(capture.CountLines("Compression Statistics:"), 0u);  // 99 operations

  ASSERT_TRUE(DecompressData(packed, true, out).has_value());  // the 100th
  EXPECT_EQ(capture.CountLines("Compression Statistics:"), 1u);
  ASSERT_TRUE(DecompressData(packed, true, out).has_value());  // the 101st
  EXPECT_EQ(capture.CountLines("Compression Statistics:"), 1u);
  // Operations 102 to 200, ending exactly on the second report.
  for (int i = 102; i <= 200; ++i) ASSERT_TRUE(DecompressData(packed, true, out).has_value());
  EXPECT_EQ(capture.CountLines("Compression Statistics:"), 2u);
  EXPECT_EQ(capture.CountLines("🔸 Sample Count:      100 operations"), 1u);
  EXPECT_EQ(capture.CountLines("🔸 Sample Count:      200 operations"), 1u);

  // Decompressions put out more than they took in, so the total saved goes negative.
  const std::string report = GetCompressionReport();
  // One compression against 197 decompressions makes the minus sign on the space saved certain.
  // Figures that depend on timing are matched by form only.
  const std::regex shape(
      "\nCompression Statistics:\n"
      "=====================\n"
      "🔸 Compression Ratio: [0-9]+\\.[0-9]% of original size\n"
      "🔸 Data Processed:    [0-9]+\\.[0-9]{2} MB\n"
      "🔸 Space Saved:       -[0-9]+\\.[0-9]{2} MB\n"
      "🔸 Average Latency:   [0-9]+\\.[0-9]{2} ms/operation\n"
      "🔸 Throughput:        ([0-9]+\\.[0-9]{2}|\\+Inf) MB/s\n"
      "🔸 Sample Count:      200 operations\n"
      "🔸 Running Time:      [0-9]+s\n");
  EXPECT_TRUE(std::regex_match(report, shape)) << report;
  // The info line puts the report on a line of its own.
  EXPECT_NE(capture.Text().find("ℹ️ \n\nCompression Statistics:"), std::string::npos);
}

TEST(CompressStatistics, StartEmptyRecordOnlyWhenEnabledAndReportEveryHundredth) {
  // Resolves to the running test binary, so the child runs the same build wherever it was started
  // from.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testing::ChildProcess child({self, "--gtest_filter=CompressStatisticsFreshProcess.*"},
                              {{kFreshProcessVariable, "1"}});
  const auto status = child.WaitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << child.Stdout() << child.Stderr();
  // Exit status 0 is not enough: a skipped test, or a filter that matches none, also exits with 0.
  // This line appears only if the test really ran and passed.
  EXPECT_NE(child.Stdout().find("[  PASSED  ] 1 test"), std::string::npos) << child.Stdout();
}

}  // namespace
}  // namespace farrowlink::compress
