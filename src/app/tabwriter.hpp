#pragma once

// A tab-aligned table writer in the manner of Go's text/tabwriter with
// padding characters of spaces and left-aligned cells: text is cut into
// cells at tabs and into lines at line feeds; a column is as wide as its
// widest cell in a block of consecutive lines that have that column, plus
// the padding; the last cell of a line is not part of any column. Widths
// count characters (UTF-8 code points), not bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class TabWriter {
 public:
  TabWriter(std::size_t min_width, std::size_t padding) : min_width_(min_width), padding_(padding) {}

  // Buffers text; nothing is formatted before flush().
  void write(std::string_view text) { text_.append(text); }

  // The buffered text formatted; the buffer is emptied. A final line that
  // does not end in a line feed is written without one.
  std::string flush();

 private:
  struct Cell {
    std::string text;
    std::size_t width = 0;
  };
  using Line = std::vector<Cell>;

  void format(std::string& out, std::size_t line0, std::size_t line1);
  void writeLines(std::string& out, std::size_t line0, std::size_t line1);

  std::size_t min_width_;
  std::size_t padding_;
  std::string text_;
  std::vector<Line> lines_;
  std::vector<std::size_t> widths_;
};

// The number of UTF-8 code points in s (a stray byte counts as one).
std::size_t runeCount(std::string_view s);

}  // namespace app
