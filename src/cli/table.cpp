/*
 * Lays out text tables and formats sizes and durations for them. Add stores rows with control
 * characters already escaped; Render measures all of them, then pads and paints line by line. The
 * caller decides on colour, usually a matter of ColourFor, and passes it in.
 */
#include "cli/table.h"

#include <unistd.h>

#include <algorithm>

#include "lib/base/env.h"
#include "lib/base/goformat.h"
#include "lib/log/log.h"

namespace farrowlink::cli {

std::size_t DisplayWidth(std::string_view text) {
  // Skips UTF-8 continuation bytes, which have the form 10xxxxxx: "é" is two bytes and counts as
  // 1.
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

bool ColourFor(int fd) {
  const auto no_colour = env::Lookup("NO_COLOR");
  if (no_colour && !no_colour->empty()) return false;
  return ::isatty(fd) == 1;
}

std::string Paint(std::string_view text, Colour colour, bool colour_on) {
  // Empty text gets no codes, since a reset code at the end of a line would stop Render from
  // trimming the blanks before it.
  if (!colour_on || colour == Colour::kNone || text.empty()) return std::string(text);
  const char* code = colour == Colour::kGreen ? "32" : colour == Colour::kYellow ? "33" : colour == Colour::kRed ? "31" : "2";
  return Sprintf("\x1b[%sm%s\x1b[0m", code, text);
}

void Table::Add(std::vector<Cell> row) {
  // Names come from receivers: data, never terminal control.
  for (Cell& cell : row) cell.text = log::EscapeControl(cell.text);
  rows_.push_back(std::move(row));
}

std::string Table::Render(bool colour) const {
  std::vector<std::size_t> widths;
  for (const std::string& header : headers_) widths.push_back(DisplayWidth(header));
  for (const auto& row : rows_)
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], DisplayWidth(row[i].text));
  auto line = [&](const std::vector<Cell>& cells) {
    std::string text;
    // The header count sets the number of columns; cells beyond it are not printed.
    for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
      if (i > 0) text += "  ";
      text += Paint(cells[i].text, cells[i].colour, colour);
      // Padding is worked out from the bare text, because colour codes take bytes but no room on
      // the screen.
      if (i + 1 < cells.size()) text.append(widths[i] - DisplayWidth(cells[i].text), ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  std::vector<Cell> header_cells;
  for (const std::string& header : headers_) header_cells.emplace_back(header, Colour::kDim);
  std::string text = line(header_cells);
  for (const auto& row : rows_) text += line(row);
  return text;
}

std::string HumanBytes(std::uint64_t bytes) {
  if (bytes < 1024) return Sprintf("%d B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1536 becomes 1.5 with the first division and stays in KiB. The unit stops at PiB, so larger
  // values just grow in number.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return Sprintf("%.1f %s", value, kUnits[unit]);
}

std::string HumanDuration(std::chrono::seconds length) {
  // A negative length shows as "0s". Below, the two largest units are kept and the rest is cut
  // off: 11111 seconds is 3 hours and 311 seconds, so "3h 5m".
  long long s = std::max<long long>(0, length.count());
  if (s < 60) return Sprintf("%ds", s);
  if (s < 3600) return Sprintf("%dm %ds", s / 60, s % 60);
  if (s < 86400) return Sprintf("%dh %dm", s / 3600, s % 3600 / 60);
  return Sprintf("%dd %dh", s / 86400, s % 86400 / 3600);
}

}  // namespace farrowlink::cli
