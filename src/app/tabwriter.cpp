#include "app/tabwriter.hpp"

namespace app {

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    } else if (c >= 0xE0) {
      len = c <= 0xEF ? 3 : 1;
    } else if (c >= 0xC2) {
      len = 2;
    }
    // A sequence counts as one only when its continuation bytes are there.
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
    ++n;
  }
  return n;
}

std::string tabWriter::flush() {
  x_lines.clear();
  x_lines.emplace_back();
  std::size_t start = 0;
  for (std::size_t i = 0; i <= x_text.size(); ++i) {
    if (i == x_text.size()) {
      if (start < i) {
        auto text = x_text.substr(start);
        x_lines.back().push_back({text, runeCount(text)});
      }
      break;
    }
    const char c = x_text[i];
    if (c != '\t' && c != '\n') continue;
    auto text = x_text.substr(start, i - start);
    // A tab ends a cell; a line feed ends the line's last cell (possibly empty).
    x_lines.back().push_back({text, runeCount(text)});
    start = i + 1;
    if (c == '\n') x_lines.emplace_back();
  }
  // The line after the last line feed holds only text that was not ended.
  std::string out;
  x_widths.clear();
  format(out, 0, x_lines.size());
  x_text.clear();
  x_lines.clear();
  return out;
}

void tabWriter::format(std::string& out, std::size_t line0, std::size_t line1) {
  const std::size_t column = x_widths.size();
  for (std::size_t current = line0; current < line1; ++current) {
    if (column + 1 >= x_lines[current].size()) continue;
    // This line has a cell in this column: print what comes before its block.
    writeLines(out, line0, current);
    line0 = current;
    std::size_t width = x_min_width;
    for (; current < line1; ++current) {
      const Line& line = x_lines[current];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + x_padding);
    }
    x_widths.push_back(width);
    format(out, line0, current);
    x_widths.pop_back();
    line0 = current;
    if (current == line1) break;
  }
  writeLines(out, line0, line1);
}

void tabWriter::writeLines(std::string& out, std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const Line& line = x_lines[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      out += line[j].text;
      if (j < x_widths.size() && x_widths[j] > line[j].width) out.append(x_widths[j] - line[j].width, ' ');
    }
    if (i + 1 < x_lines.size()) out += '\n';
  }
}

}  // namespace app
