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

std::string TabWriter::flush() {
  lines_.clear();
  lines_.emplace_back();
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text_.size(); ++i) {
    if (i == text_.size()) {
      if (start < i) {
        auto text = text_.substr(start);
        lines_.back().push_back({text, runeCount(text)});
      }
      break;
    }
    const char c = text_[i];
    if (c != '\t' && c != '\n') continue;
    auto text = text_.substr(start, i - start);
    // A tab ends a cell; a line feed ends the line's last cell (possibly empty).
    lines_.back().push_back({text, runeCount(text)});
    start = i + 1;
    if (c == '\n') lines_.emplace_back();
  }
  // The line after the last line feed holds only text that was not ended.
  std::string out;
  widths_.clear();
  format(out, 0, lines_.size());
  text_.clear();
  lines_.clear();
  return out;
}

void TabWriter::format(std::string& out, std::size_t line0, std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t current = line0; current < line1; ++current) {
    if (column + 1 >= lines_[current].size()) continue;
    // This line has a cell in this column: print what comes before its block.
    writeLines(out, line0, current);
    line0 = current;
    std::size_t width = min_width_;
    for (; current < line1; ++current) {
      const Line& line = lines_[current];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + padding_);
    }
    widths_.push_back(width);
    format(out, line0, current);
    widths_.pop_back();
    line0 = current;
    if (current == line1) break;
  }
  writeLines(out, line0, line1);
}

void TabWriter::writeLines(std::string& out, std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      out += line[j].text;
      if (j < widths_.size() && widths_[j] > line[j].width) out.append(widths_[j] - line[j].width, ' ');
    }
    if (i + 1 < lines_.size()) out += '\n';
  }
}

}  // namespace app
