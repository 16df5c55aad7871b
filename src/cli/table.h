// Text tables for people: columns as wide as their widest cell, a header row, and colour only
// where it helps and only when the output is a terminal and NO_COLOR is not set.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace farrowlink::cli {

enum class Colour { kNone, kGreen, kYellow, kRed, kDim };

struct Cell {
  Cell(std::string text, Colour colour = Colour::kNone) : text(std::move(text)), colour(colour) {}  // NOLINT
  Cell(const char* text, Colour colour = Colour::kNone) : text(text), colour(colour) {}             // NOLINT
  std::string text;
  Colour colour;
};

class Table {
 public:
  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  // Control characters in a cell are written escaped (see log::EscapeControl).
  void Add(std::vector<Cell> row);
  bool Empty() const { return rows_.empty(); }
  // The header and the rows, two spaces between columns, no trailing blanks, each line ended.
  std::string Render(bool colour) const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<Cell>> rows_;
};

// Whether to colour what goes to fd: a terminal, and NO_COLOR unset or empty.
bool ColourFor(int fd);
// text in colour (ANSI), or as it is when colour is off.
std::string Paint(std::string_view text, Colour colour, bool colour_on);

// "0 B", "512 B", "1.5 KiB", "3.2 MiB", "1.1 GiB".
std::string HumanBytes(std::uint64_t bytes);
// "4s", "3m 12s", "2h 5m", "3d 4h".
std::string HumanDuration(std::chrono::seconds length);
// Characters as a terminal counts them (UTF-8 sequences as one).
std::size_t DisplayWidth(std::string_view text);

}  // namespace farrowlink::cli
