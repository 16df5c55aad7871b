// Optional gzip step of the TCP relay, and the process-wide statistics of what it did.
//
// Nothing in a sealed frame says whether its payload is compressed, so both ends of a tunnel
// must agree on the flag. With the flag off both operations hand back the very bytes they were
// given (the returned span points into the input), record nothing and log nothing.
//
// Every recorded operation adds to one process-wide set of totals, logs a debug line, and every
// hundredth one logs the whole report at info level.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace farrowlink::compress {

// Compresses payload into one gzip stream (default level, default header) written to output,
// and returns a view of output. With enabled false, returns payload and leaves output alone.
Result<std::span<const std::uint8_t>> CompressData(std::span<const std::uint8_t> payload, bool enabled,
                                                   std::vector<std::uint8_t>& output);

// The most one frame may decompress to. A sender compresses one read of at most 32 KiB per
// frame; the bound leaves ample room for peers that read more, and keeps a frame of a few
// kilobytes that inflates to gigabytes (a "zip bomb") from taking the process's memory.
inline constexpr std::size_t kMaxDecompressedFrame = std::size_t{1} << 20;

// Decompresses a gzip stream (one or more members) into output and returns a view of it;
// a bad header, corrupt data, a checksum mismatch, a truncated stream or more than
// kMaxDecompressedFrame bytes of output fail. With enabled false, returns payload and leaves
// output alone.
Result<std::span<const std::uint8_t>> DecompressData(std::span<const std::uint8_t> payload, bool enabled,
                                                     std::vector<std::uint8_t>& output);

// Records one operation: input and output lengths, how long it took, and whether it was a
// compression (true) or a decompression (false).
void UpdateCompressionMetrics(std::int64_t input_bytes, std::int64_t output_bytes,
                              std::chrono::nanoseconds duration, bool compression);

// The statistics as a multi-line report, or "No compression data available".
std::string GetCompressionReport();

// A duration rounded to whole seconds, written as hours, minutes and seconds without leading
// zero units: "1h2m3s", "1h0m5s", "4m5s", "6s", "0s".
std::string CompactDuration(std::chrono::nanoseconds elapsed);

}  // namespace farrowlink::compress
