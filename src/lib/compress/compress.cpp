/*
 * Packs and unpacks payloads as gzip through zlib and keeps running totals for the whole process.
 * CompressData and DecompressData return the payload itself when disabled; otherwise Deflate or
 * Inflate fills the caller's buffer and UpdateCompressionMetrics records sizes and time. The
 * returned span views either the payload or that buffer, so it holds only while that memory stays
 * unchanged. Both directions share one set of totals under one lock, and a failed operation is not
 * counted.
 */
#include "lib/compress/compress.h"

#include <zlib.h>

#include <climits>
#include <mutex>
#include <optional>

#include "lib/log/log.h"

namespace farrowlink::compress {
namespace {

using Clock = std::chrono::steady_clock;

// Every other field is read and written with lock held. startTime is set when the first operation
// is recorded, which is after that operation has finished.
struct CompressionStats {
  std::mutex lock;
  std::int64_t totalInputBytes = 0;
  std::int64_t totalOutputBytes = 0;
  std::int64_t totalMillis = 0;
  std::optional<Clock::time_point> startTime;  // the first recorded operation
  std::int64_t sampleCount = 0;
};

// A static inside the function is built on first use, once even when threads race for it, so the
// order in which globals are set up does not matter.
CompressionStats& Stats() {
  static CompressionStats stats;
  return stats;
}

constexpr double kMegabyte = 1048576.0;

// The report from totals as they stand; the caller holds the statistics lock.
std::string FormatReport(const CompressionStats& stats, Clock::time_point now) {
  // This also guards the divisions below: input bytes above zero mean that at least one operation
  // was recorded.
  if (stats.totalInputBytes == 0) return "No compression data available";
  const auto elapsed = now - stats.startTime.value_or(now);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double in = static_cast<double>(stats.totalInputBytes);
  const double out = static_cast<double>(stats.totalOutputBytes);
  std::string report = "\nCompression Statistics:\n=====================\n";
  report += Sprintf("🔸 Compression Ratio: %.1f%% of original size\n", out / in * 100);
  report += Sprintf("🔸 Data Processed:    %.2f MB\n", in / kMegabyte);
  report += Sprintf("🔸 Space Saved:       %.2f MB\n", (in - out) / kMegabyte);
  report += Sprintf("🔸 Average Latency:   %.2f ms/operation\n",
                    static_cast<double>(stats.totalMillis) / static_cast<double>(stats.sampleCount));
  // Measured against the time since the first record, idle time included, not against the time
  // spent in zlib.
  report += Sprintf("🔸 Throughput:        %.2f MB/s\n", in / kMegabyte / seconds);
  report += Sprintf("🔸 Sample Count:      %d operations\n", stats.sampleCount);
  report += Sprintf("🔸 Running Time:      %v\n", CompactDuration(elapsed));
  return report;
}

std::string ZlibFailure(const z_stream& stream, int code) {
  if (code == Z_MEM_ERROR) return "gzip: out of memory";
  if (stream.msg != nullptr) {
    const std::string_view message(stream.msg);
    // zlib reports a bad trailer as "incorrect data check" or "incorrect length check". "incorrect
    // header check" also contains "check", so the second test keeps it out of the checksum case.
    if (message.find("check") != std::string_view::npos && message.find("header") == std::string_view::npos)
      return "gzip: invalid checksum";
    return "flate: corrupt input: " + std::string(message);
  }
  return "gzip: stream error " + std::to_string(code);
}

bool HasGzipMagic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0x1f && bytes[1] == 0x8b && bytes[2] == Z_DEFLATED;
}

Status Deflate(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& output) {
  // zlib counts in unsigned int. Half its range leaves room for deflateBound, which is somewhat
  // larger than the payload and must fit avail_out as well.
  if (payload.size() > UINT_MAX / 2) return Fail("gzip: payload too large");
  z_stream stream{};
  // 15 + 16: the largest window, wrapped as a gzip stream with zlib's default header.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail("gzip: cannot create the compressor");
  output.resize(deflateBound(&stream, static_cast<uLong>(payload.size())));
  stream.next_in = const_cast<Bytef*>(payload.data());
  stream.avail_in = static_cast<uInt>(payload.size());
  stream.next_out = output.data();
  stream.avail_out = static_cast<uInt>(output.size());
  // The bound guarantees that one call with Z_FINISH writes the whole stream and its trailer.
  const int code = deflate(&stream, Z_FINISH);
  const std::string failure = code == Z_STREAM_END ? std::string() : ZlibFailure(stream, code);
  output.resize(stream.total_out);
  deflateEnd(&stream);
  if (!failure.empty()) {
    output.clear();
    return Fail(failure);
  }
  return {};
}

// Unpacks one or more gzip members laid end to end into a buffer that grows on demand up to a
// fixed bound. Any failure leaves output empty, so half a result never reaches the caller.
Status Inflate(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& output) {
  output.clear();
  if (payload.empty()) return Fail("EOF");
  if (payload.size() > UINT_MAX) return Fail("gzip: payload too large");
  if (!HasGzipMagic(payload)) return Fail(payload.size() < 3 ? "unexpected EOF" : "gzip: invalid header");

  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return Fail("gzip: cannot create the decompressor");
  stream.next_in = const_cast<Bytef*>(payload.data());
  stream.avail_in = static_cast<uInt>(payload.size());
  // One byte of room past the bound: a stream of exactly the bound ends with it unused, and a
  // longer one is caught filling it.
  constexpr std::size_t kRoom = kMaxDecompressedFrame + 1;
  // Starts at four times the payload but at least 4096 bytes, capped at the bound: 1,000 bytes get
  // 4096 and 2,000 get 8,000 if the cap allows.
  output.resize(std::min(std::max<std::size_t>(payload.size() * 4, 4096), kRoom));
  std::size_t produced = 0;
  std::string failure;
  for (;;) {
    if (produced == output.size()) {
      if (output.size() == kRoom) {
        failure = "gzip: decompressed frame exceeds " + std::to_string(kMaxDecompressedFrame) + " bytes";
        break;
      }
      const std::size_t grown = std::min(output.size() * 2, kRoom);
      output.reserve(grown);  // exactly: resize alone would round the capacity up to double
      output.resize(grown);
    }
    const std::size_t room = std::min<std::size_t>(output.size() - produced, UINT_MAX);
    stream.next_out = output.data() + produced;
    stream.avail_out = static_cast<uInt>(room);
    const int code = inflate(&stream, Z_NO_FLUSH);
    // avail_out now holds what zlib left unused, so the difference is what this call wrote.
    produced += room - stream.avail_out;
    if (code == Z_STREAM_END) {
      if (stream.avail_in == 0) break;
      // Another member follows: it must be a whole gzip stream of its own.
      if (!HasGzipMagic({stream.next_in, stream.avail_in})) {
        // Fewer than three bytes cannot hold the magic, so they read as a member cut short.
        failure = stream.avail_in < 3 ? "unexpected EOF" : "gzip: invalid header";
        break;
      }
      // The reset leaves next_in and avail_in alone, so reading goes on right after the finished
      // member. produced is kept too, which makes the bound apply to all members together.
      inflateReset(&stream);
      continue;
    }
    if (code == Z_OK) continue;
    if (code == Z_BUF_ERROR && stream.avail_out == 0) continue;  // only short of room
    // Z_BUF_ERROR means no progress was possible. With output room left, the input must have run
    // out before the end of the stream.
    failure = code == Z_BUF_ERROR ? "unexpected EOF" : ZlibFailure(stream, code);
    break;
  }
  inflateEnd(&stream);
  if (failure.empty() && produced > kMaxDecompressedFrame)  // the stream ended in the spare byte
    failure = "gzip: decompressed frame exceeds " + std::to_string(kMaxDecompressedFrame) + " bytes";
  if (!failure.empty()) {
    output.clear();
    return Fail(failure);
  }
  output.resize(produced);
  return {};
}

}  // namespace

// payload must not view output: the buffer is resized before the payload is read. DecompressData
// needs the same, since it clears the buffer first.
Result<std::span<const std::uint8_t>> CompressData(std::span<const std::uint8_t> payload, bool enabled,
                                                   std::vector<std::uint8_t>& output) {
  if (!enabled) return payload;
  const auto start = Clock::now();
  if (Status status = Deflate(payload, output); !status) return std::unexpected(status.error());
  UpdateCompressionMetrics(static_cast<std::int64_t>(payload.size()), static_cast<std::int64_t>(output.size()),
                           Clock::now() - start, true);
  return std::span<const std::uint8_t>(output);
}

Result<std::span<const std::uint8_t>> DecompressData(std::span<const std::uint8_t> payload, bool enabled,
                                                     std::vector<std::uint8_t>& output) {
  if (!enabled) return payload;
  const auto start = Clock::now();
  if (Status status = Inflate(payload, output); !status) return std::unexpected(status.error());
  UpdateCompressionMetrics(static_cast<std::int64_t>(payload.size()), static_cast<std::int64_t>(output.size()),
                           Clock::now() - start, false);
  return std::span<const std::uint8_t>(output);
}

void UpdateCompressionMetrics(std::int64_t input_bytes, std::int64_t output_bytes, std::chrono::nanoseconds duration,
                              bool compression) {
  CompressionStats& stats = Stats();
  // Held for the whole update, log lines included, so the report always matches its totals.
  std::lock_guard guard(stats.lock);
  const auto now = Clock::now();
  if (!stats.startTime) stats.startTime = now;
  // Both directions add up here: 4 MB compressed to 1 MB and unpacked again make 5 MB in and 5 MB
  // out, so 100% and nothing saved.
  stats.totalInputBytes += input_bytes;
  stats.totalOutputBytes += output_bytes;
  // Each duration is cut to whole milliseconds before it is added: 1.9 ms counts as 1 and 0.4 ms
  // as 0.
  stats.totalMillis += std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  stats.sampleCount += 1;

  double percent = 0, millisPerKb = 0, savedMb = 0;
  if (stats.totalInputBytes != 0) {
    const double in = static_cast<double>(stats.totalInputBytes);
    percent = static_cast<double>(stats.totalOutputBytes) / in * 100;
    // Whole KiB first: under 1 KiB this divides by zero and prints as an infinity or NaN.
    millisPerKb = static_cast<double>(stats.totalMillis) / static_cast<double>(stats.totalInputBytes / 1024);
    savedMb = static_cast<double>(stats.totalInputBytes - stats.totalOutputBytes) / kMegabyte;
  }
  if (compression)
    log::LogDebug("📊 Compression: %.1f%% of original, %.2fms/KB, Saved: %.2f MB total", percent, millisPerKb, savedMb);
  else
    log::LogDebug("📊 Decompression: %.1f%% expansion, %.2fms/KB, Saved: %.2f MB total", percent, millisPerKb, savedMb);
  // On every hundredth operation the full report is logged. It comes from FormatReport, since
  // GetCompressionReport would lock the mutex already held here.
  if (stats.sampleCount % 100 == 0) {
    // The report is the process's own text over several lines, so it goes in as the format
    // (its "%" doubled): arguments are escaped onto one line.
    std::string report;
    for (char c : "\n" + FormatReport(stats, now)) report += c == '%' ? std::string("%%") : std::string(1, c);
    log::LogInfo(report);
  }
}

std::string GetCompressionReport() {
  CompressionStats& stats = Stats();
  std::lock_guard guard(stats.lock);
  return FormatReport(stats, Clock::now());
}

// duration_cast cuts toward zero, so half a second is added away from zero first: 89.5 s becomes
// 90 and reads "1m30s".
std::string CompactDuration(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  // Half a second rounds away from zero.
  const auto rounded = duration_cast<seconds>(elapsed + (elapsed >= nanoseconds::zero() ? 500ms : -500ms));
  std::int64_t total = rounded.count();
  std::string text;
  if (total < 0) {
    text = "-";
    total = -total;
  }
  const std::int64_t hours = total / 3600, minutes = total / 60 % 60, secs = total % 60;
  if (hours > 0) text += std::to_string(hours) + "h";
  // Once hours are shown, minutes are too, even at zero: 3605 seconds read "1h0m5s".
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  text += std::to_string(secs) + "s";
  return text;
}

}  // namespace farrowlink::compress
