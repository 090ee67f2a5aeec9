/*
 * Cuts chunks of any size into lines. feed() hands over each finished line and keeps an unfinished
 * tail in pending_ for the next chunk; finish() delivers that tail once the stream has ended. An
 * overflow is permanent: both then return false.
 */
#include "ferrovel/control/line_splitter.hpp"

namespace ferrovel {

bool LineSplitter::feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_line) {
  if (overflowed_) return false;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
    // The line with its line feed must fit into `limit_` bytes; without a
    // line feed yet, `limit_` buffered bytes already are too many.
    const std::size_t total = pending_.size() + take;
    // With limit_ 4, "abc\n" passes at total 4, but "abcd" already fails, since its line feed
    // would be byte 5.
    if (nl == std::string_view::npos ? total >= limit_ : total > limit_) {
      overflowed_ = true;
      pending_.clear();
      return false;
    }
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      return true;
    }
    std::string_view line;
    if (pending_.empty()) {
      line = bytes.substr(0, nl);
    } else {
      pending_.append(bytes.substr(0, nl));
      line = pending_;
    }
    // Stripped after joining, so a '\r' that ended the previous chunk goes too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool go_on = on_line(line);
    // Not before on_line: line may be a view of pending_.
    pending_.clear();
    bytes.remove_prefix(take);
    if (!go_on) return false;
  }
  return true;
}

bool LineSplitter::finish(const std::function<bool(std::string_view)>& on_line) {
  if (overflowed_ || pending_.empty()) return !overflowed_;
  std::string last = std::move(pending_);
  pending_.clear();
  std::string_view line = last;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return on_line(line);
}

}  // namespace ferrovel
