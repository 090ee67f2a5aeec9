#include "ferrovel/ssh/channel.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include "ferrovel/ssh/detail/channel_impl.hpp"
#include "ferrovel/ssh/detail/complete.hpp"
#include "ferrovel/ssh/detail/session_impl.hpp"

namespace ferrovel::ssh {

using detail::complete;

// ---------------------------------------------------------------------------
// ChannelImpl

// Data the read already took is never lost: a read that took some completes
// with it, whatever ended it (the error shows again to the next read: end of
// stream, a lost session), except when the channel was closed.
void ChannelImpl::finish_read(error_code ec, std::size_t n) {
  if (!reading_) return;
  if (read_filled_ > 0 && !closed_) {
    ec = {};
    n = read_filled_;
  }
  reading_ = false;
  read_buffer_ = {};
  read_filled_ = 0;
  read_listed_ = false;
  auto h = std::move(*read_handler_);
  read_handler_.reset();
  complete(std::move(h), executor_, ec, n);
}

int ChannelImpl::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* c = static_cast<ChannelImpl*>(user);
  if (is_stderr != 0) return static_cast<int>(len);  // forwarded channels have no second stream
  // The session is ending on a protocol violation: nothing more is held or
  // delivered.
  if (!c->session_->protocol_error_.empty()) {
    c->buffered_ = 0;
    return static_cast<int>(len);
  }
  // libssh keeps whatever arrives, window or not (and drops all it holds once
  // that reaches 256 MiB). More than the window can ever allow is a server
  // that ignores it: end the session rather than hold it or lose some of it.
  if (len > c->session_->limits_.max_channel_backlog) {
    c->session_->protocol_error_ = "the tunnel server sent channel data past the window it was granted (" +
                                   std::to_string(len) + " bytes held unread)";
    c->buffered_ = 0;
    return static_cast<int>(len);
  }
  c->buffered_ = len;
  if (!c->reading_) return 0;
  const std::size_t n = std::min<std::size_t>(len, c->read_buffer_.size() - c->read_filled_);
  std::memcpy(static_cast<char*>(c->read_buffer_.data()) + c->read_filled_, data, n);
  c->buffered_ -= n;
  c->read_filled_ += n;
  if (c->read_filled_ == c->read_buffer_.size()) {
    c->finish_read({}, c->read_filled_);
  } else if (!c->read_listed_) {
    // More packets for this channel may follow in the same pump.
    c->read_listed_ = true;
    c->session_->reads_filled_.push_back(c->shared_from_this());
  }
  return static_cast<int>(n);
}

void ChannelImpl::on_eof(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<ChannelImpl*>(user);
  c->remote_eof_ = true;
  if (c->reading_ && c->buffered_ == 0) c->finish_read(asio::error::eof, 0);
}

void ChannelImpl::on_close(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<ChannelImpl*>(user);
  c->remote_eof_ = true;
  c->remote_closed_ = true;
  if (c->reading_ && c->buffered_ == 0) c->finish_read(asio::error::eof, 0);
  if (c->writing_) c->finish_write(asio::error::broken_pipe, 0);
  c->finish_wait_close({});
}

void ChannelImpl::finish_wait_close(error_code ec) {
  if (!close_waiter_) return;
  auto h = std::move(*close_waiter_);
  close_waiter_.reset();
  complete(std::move(h), executor_, ec);
}

void ChannelImpl::do_wait_close(Channel::WaitHandler h, std::uint64_t op) {
  if (close_waiter_) return complete(std::move(h), executor_, error_code(asio::error::in_progress));
  if (released_ || closed_) return complete(std::move(h), executor_, error_code(asio::error::operation_aborted));
  if (remote_closed_) return complete(std::move(h), executor_, error_code());
  if (session_->dead()) return complete(std::move(h), executor_, error_code(asio::error::connection_reset));
  wait_op_ = op;
  close_waiter_.emplace(std::move(h));
}

void ChannelImpl::finish_write(error_code ec, std::size_t n) {
  if (!writing_) return;
  writing_ = false;
  write_buffers_ = {};
  auto h = std::move(*write_handler_);
  write_handler_.reset();
  complete(std::move(h), executor_, ec, n);
  if (eof_wanted_) do_send_eof();
}

void ChannelImpl::session_lost() {
  if (reading_) finish_read(asio::error::connection_reset, 0);
  if (writing_) finish_write(asio::error::connection_reset, 0);
  finish_wait_close(asio::error::connection_reset);
}

// Terminal cancellation closes the channel, which ends every pending
// operation with operation_aborted. Partial and total cancellation end only
// the operation: a pending read has consumed nothing and a pending write has
// sent nothing (a write completes as soon as any of it is in the channel).
void ChannelImpl::cancel(OpKind kind, std::uint64_t op, asio::cancellation_type type) {
  switch (kind) {
    case OpKind::read:
      if (!reading_ || read_op_ != op) return;
      break;
    case OpKind::write:
      if (!writing_ || write_op_ != op) return;
      break;
    case OpKind::wait_close:
      if (!close_waiter_ || wait_op_ != op) return;
      break;
  }
  if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) return do_close();
  if (kind == OpKind::read) return finish_read(asio::error::operation_aborted, 0);
  if (kind == OpKind::wait_close) return finish_wait_close(asio::error::operation_aborted);
  if (waiting_) {
    auto& w = session_->writers_waiting_;
    w.erase(std::remove(w.begin(), w.end(), shared_from_this()), w.end());
    waiting_ = false;
  }
  finish_write(asio::error::operation_aborted, 0);
}

// Runs in the initiating call, on the caller's side: the slot is filled
// there and emptied where the handler runs (complete()).
template <typename Handler>
std::uint64_t ChannelImpl::watch_cancellation(Handler& h, OpKind kind) {
  const std::uint64_t op = next_op_.fetch_add(1) + 1;
  auto slot = h.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), op, kind](asio::cancellation_type type) {
      auto c = weak.lock();
      if (!c) return;
      // Reads and writes of a channel with hand-over buffers wait on the
      // channel's strand.
      if (c->handover_ && kind != OpKind::wait_close) {
        asio::dispatch(c->executor_, [c, op, kind, type] { c->handover_cancel(kind, op, type); });
      } else {
        asio::dispatch(c->session_->strand_, [c, op, kind, type] { c->cancel(kind, op, type); });
      }
    });
  }
  return op;
}

void ChannelImpl::do_read(asio::mutable_buffer buf, Channel::ReadHandler h, std::uint64_t op) {
  if (released_ || closed_ || reading_) {
    return complete(std::move(h), executor_, reading_ ? asio::error::in_progress : asio::error::operation_aborted, 0);
  }
  if (!session_->protocol_error_.empty()) return complete(std::move(h), executor_, asio::error::connection_reset, 0);
  if (buf.size() == 0) return complete(std::move(h), executor_, {}, 0);
  if (staged_off_ < staged_len_) return complete(std::move(h), executor_, {}, take_staged(buf));
  if (buffered_ > 0) {
    // Everything libssh holds is taken in one call: after every read libssh
    // tops the window up without counting what it still holds, so taking it
    // piece by piece would let a server that keeps to the window make it
    // hold ever more.
    const auto want = static_cast<uint32_t>(buffered_);
    const bool direct = buf.size() >= buffered_;
    if (!direct) staged_ = std::make_unique_for_overwrite<char[]>(buffered_);
    const int n = ssh_channel_read_nonblocking(channel_, direct ? buf.data() : staged_.get(), want, 0);
    if (n > 0) {
      buffered_ -= std::min<std::size_t>(buffered_, static_cast<std::size_t>(n));
      std::size_t got = static_cast<std::size_t>(n);
      if (!direct) {
        staged_len_ = got;
        staged_off_ = 0;
        got = take_staged(buf);
      }
      complete(std::move(h), executor_, {}, got);
      session_->after_io();  // the read may have opened our window
      return;
    }
    staged_.reset();
    buffered_ = 0;
  }
  if (remote_eof_) return complete(std::move(h), executor_, asio::error::eof, 0);
  if (session_->dead()) return complete(std::move(h), executor_, asio::error::connection_reset, 0);
  reading_ = true;
  read_op_ = op;
  read_buffer_ = buf;
  read_handler_.emplace(std::move(h));
}

std::size_t ChannelImpl::take_staged(asio::mutable_buffer buf) {
  const std::size_t n = std::min(buf.size(), staged_len_ - staged_off_);
  std::memcpy(buf.data(), staged_.get() + staged_off_, n);
  staged_off_ += n;
  if (staged_off_ == staged_len_) {
    staged_.reset();
    staged_len_ = staged_off_ = 0;
  }
  return n;
}

void ChannelImpl::do_write(Channel::WriteBuffers b, Channel::WriteHandler h, std::uint64_t op) {
  if (released_ || closed_ || writing_ || eof_sent_ || eof_wanted_) {
    return complete(std::move(h), executor_, writing_ ? asio::error::in_progress : asio::error::operation_aborted, 0);
  }
  if (remote_closed_) return complete(std::move(h), executor_, asio::error::broken_pipe, 0);
  if (session_->dead()) return complete(std::move(h), executor_, asio::error::connection_reset, 0);
  if (b.count == 0) return complete(std::move(h), executor_, {}, 0);
  writing_ = true;
  write_op_ = op;
  write_buffers_ = b;
  write_handler_.emplace(std::move(h));
  try_write();
  session_->after_io();
}

void ChannelImpl::try_write() {
  if (!writing_) return;
  if (session_->dead()) return finish_write(asio::error::connection_reset, 0);
  if (remote_closed_) return finish_write(asio::error::broken_pipe, 0);
  if (session_->queued_ >= session_->limits_.output_budget) return session_->add_waiter(shared_from_this());
  const uint32_t window = ssh_channel_window_size(channel_);
  if (window == 0) return session_->add_waiter(shared_from_this());
  std::size_t budget =
      std::min<std::size_t>({window, session_->limits_.max_write, session_->limits_.output_budget - session_->queued_});
  std::size_t total = 0;
  for (std::size_t i = 0; i < write_buffers_.count && budget > 0; ++i) {
    const auto& b = write_buffers_.bufs[i];
    const auto n = static_cast<uint32_t>(std::min(b.size(), budget));
    const int rc = ssh_channel_write(channel_, b.data(), n);
    // libssh may have handled incoming packets meanwhile, and our callbacks
    // may already have ended this write (the peer closed the channel).
    if (!writing_) return;
    if (rc < 0) {
      if (total > 0) break;
      return finish_write(asio::error::broken_pipe, 0);
    }
    total += static_cast<std::size_t>(rc);
    budget -= static_cast<std::size_t>(rc);
    if (static_cast<uint32_t>(rc) < n) break;
  }
  if (total == 0) return session_->add_waiter(shared_from_this());
  session_->queued_ += total;
  if (!session_->output_pending()) session_->queued_ = 0;
  finish_write({}, total);
}

void ChannelImpl::do_send_eof() {
  if (released_ || eof_sent_) return;
  if (writing_) {
    eof_wanted_ = true;
    return;
  }
  eof_wanted_ = false;
  eof_sent_ = true;
  if (!session_->dead() && !remote_closed_) ssh_channel_send_eof(channel_);
  session_->after_io();
}

void ChannelImpl::do_close() {
  if (released_ || closed_) return;
  closed_ = true;
  if (reading_) finish_read(asio::error::operation_aborted, 0);
  if (writing_) finish_write(asio::error::operation_aborted, 0);
  finish_wait_close(asio::error::operation_aborted);
  if (waiting_) {
    auto& w = session_->writers_waiting_;
    w.erase(std::remove(w.begin(), w.end(), shared_from_this()), w.end());
    waiting_ = false;
  }
  if (!session_->dead() && !remote_closed_) ssh_channel_close(channel_);
  session_->after_io();
}

void ChannelImpl::release() {
  if (released_) return;
  do_close();
  released_ = true;
  ssh_remove_channel_callbacks(channel_, &callbacks_);
  session_->channels_.erase(channel_);
  ssh_channel_free(channel_);
  channel_ = nullptr;
  session_->after_io();
}

// ---------------------------------------------------------------------------
// Hand-over buffers (a channel whose strand runs beside its session's, see
// channel_impl.hpp). All of this runs on the channel's strand.

namespace {

// A fetch asks the session for up to `cap` bytes: it starts at one TLS
// record and a little more, doubles while fetches fill it (a bulk transfer)
// and goes back once one brings a quarter of it or less, so an idle
// connection's pending fetch holds a small buffer.
constexpr std::size_t kAheadInitial = 20 * 1024;
constexpr std::size_t kAheadMax = 256 * 1024;
// Written bytes held for the session at most; a write beyond waits for room.
constexpr std::size_t kBehindMax = 256 * 1024;

// Completes the read or write that waits in `waiting` and empties it.
void completeWaiting(std::optional<Channel::ReadHandler>& waiting, const asio::any_io_executor& ex, error_code ec,
                     std::size_t n) {
  auto h = std::move(*waiting);
  waiting.reset();
  complete(std::move(h), ex, ec, n);
}

}  // namespace

void ChannelImpl::handover_read(asio::mutable_buffer buf, Channel::ReadHandler h, std::uint64_t op) {
  if (handover_closed_ || ahead_.reader) {
    return complete(std::move(h), executor_, ahead_.reader ? asio::error::in_progress : asio::error::operation_aborted,
                    0);
  }
  if (buf.size() == 0) return complete(std::move(h), executor_, {}, 0);
  if (ahead_.off < ahead_.len) {
    complete(std::move(h), executor_, {}, handover_take(buf));
    if (ahead_.off == ahead_.len) handover_fetch();  // the next piece, while this one is used
    return;
  }
  if (ahead_.error) return complete(std::move(h), executor_, ahead_.error, 0);
  ahead_.reader.emplace(std::move(h));
  ahead_.reader_buf = buf;
  ahead_.reader_op = op;
  handover_fetch();
}

std::size_t ChannelImpl::handover_take(asio::mutable_buffer buf) {
  const std::size_t n = std::min(buf.size(), ahead_.len - ahead_.off);
  std::memcpy(buf.data(), ahead_.buf.get() + ahead_.off, n);
  ahead_.off += n;
  if (ahead_.off == ahead_.len) ahead_.off = ahead_.len = 0;
  return n;
}

void ChannelImpl::handover_fetch() {
  if (ahead_.fetching || ahead_.error || handover_closed_ || ahead_.len > 0) return;
  if (ahead_.cap == 0) ahead_.cap = kAheadInitial;
  if (!ahead_.buf || ahead_.buf_size != ahead_.cap) {
    ahead_.buf = std::make_unique_for_overwrite<char[]>(ahead_.cap);
    ahead_.buf_size = ahead_.cap;
  }
  ahead_.fetching = true;
  const std::uint64_t op = next_op_.fetch_add(1) + 1;
  Channel::ReadHandler h(asio::bind_executor(
      executor_, [self = shared_from_this()](error_code ec, std::size_t n) { self->handover_fetched(ec, n); }));
  asio::dispatch(session_->strand_, [self = shared_from_this(), buf = asio::buffer(ahead_.buf.get(), ahead_.cap), op,
                                     h = std::move(h)]() mutable { self->do_read(buf, std::move(h), op); });
}

void ChannelImpl::handover_fetched(error_code ec, std::size_t n) {
  ahead_.fetching = false;
  if (handover_closed_) {
    ahead_.buf.reset();
    return;
  }
  if (ec) {
    ahead_.error = ec;
    ahead_.buf.reset();
  } else {
    ahead_.off = 0;
    ahead_.len = n;
  }
  // The next fetch's size: larger after a full one, back to the start after
  // a small one. A new size takes a new buffer once this one is used up.
  if (n == ahead_.cap) ahead_.cap = std::min(ahead_.cap * 2, kAheadMax);
  if (n <= ahead_.cap / 4) ahead_.cap = kAheadInitial;
  if (ahead_.reader) {
    if (ahead_.len > 0) {
      completeWaiting(ahead_.reader, executor_, {}, handover_take(ahead_.reader_buf));
    } else {
      completeWaiting(ahead_.reader, executor_, ahead_.error ? ahead_.error : error_code(asio::error::eof), 0);
    }
  }
  if (ahead_.len == 0) handover_fetch();
}

void ChannelImpl::handover_write(Channel::WriteBuffers b, Channel::WriteHandler h, std::uint64_t op) {
  if (handover_closed_ || behind_.shut || behind_.writer) {
    return complete(std::move(h), executor_, behind_.writer ? asio::error::in_progress : asio::error::operation_aborted,
                    0);
  }
  if (behind_.error) return complete(std::move(h), executor_, behind_.error, 0);
  if (b.count == 0) return complete(std::move(h), executor_, {}, 0);
  const std::size_t n = handover_copy_in(b);
  if (n > 0) {
    complete(std::move(h), executor_, {}, n);
    handover_flush();
    return;
  }
  // Full: the flush in flight makes room.
  behind_.writer.emplace(std::move(h));
  behind_.writer_bufs = b;
  behind_.writer_op = op;
}

std::size_t ChannelImpl::handover_copy_in(const Channel::WriteBuffers& b) {
  std::size_t room = kBehindMax - std::min(kBehindMax, behind_.back.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < b.count && room > 0; ++i) {
    const auto* p = static_cast<const char*>(b.bufs[i].data());
    const std::size_t n = std::min(b.bufs[i].size(), room);
    behind_.back.insert(behind_.back.end(), p, p + n);
    total += n;
    room -= n;
  }
  return total;
}

void ChannelImpl::handover_flush() {
  if (behind_.flushing || behind_.back.empty()) return;
  std::swap(behind_.front, behind_.back);
  behind_.back.clear();
  behind_.front_done = 0;
  behind_.flushing = true;
  handover_flush_rest();
}

// Hands what the session has not taken of the front buffer over.
void ChannelImpl::handover_flush_rest() {
  Channel::WriteBuffers wb;
  wb.bufs[0] = asio::buffer(behind_.front.data() + behind_.front_done, behind_.front.size() - behind_.front_done);
  wb.count = 1;
  const std::uint64_t op = next_op_.fetch_add(1) + 1;
  Channel::WriteHandler h(asio::bind_executor(
      executor_, [self = shared_from_this()](error_code ec, std::size_t n) { self->handover_flushed(ec, n); }));
  asio::dispatch(session_->strand_, [self = shared_from_this(), wb, op, h = std::move(h)]() mutable {
    self->do_write(wb, std::move(h), op);
  });
}

void ChannelImpl::handover_flushed(error_code ec, std::size_t n) {
  if (ec) {
    // What was written and not handed over is lost with the channel; the
    // next write (or the one waiting) learns why.
    behind_.error = ec;
    behind_.flushing = false;
    behind_.front = {};
    behind_.back = {};
    if (behind_.writer) completeWaiting(behind_.writer, executor_, ec, 0);
    return handover_idle();
  }
  behind_.front_done += n;
  // The session took part of it (window or output budget): the rest next.
  if (behind_.front_done < behind_.front.size()) return handover_flush_rest();
  behind_.flushing = false;
  behind_.front.clear();
  handover_flush();
  if (behind_.writer) {
    completeWaiting(behind_.writer, executor_, {}, handover_copy_in(behind_.writer_bufs));
    handover_flush();
  }
  if (!behind_.flushing) handover_idle();
}

// Nothing written is held any more: give the buffers back and do what
// waited for the flush (EOF, close, release), in that order.
void ChannelImpl::handover_idle() {
  behind_.front = {};
  behind_.back = {};
  auto self = shared_from_this();
  if (behind_.eof_pending) {
    behind_.eof_pending = false;
    asio::dispatch(session_->strand_, [self] { self->do_send_eof(); });
  }
  // A release closes the channel first.
  if (behind_.release_wanted) {
    behind_.release_wanted = behind_.close_wanted = false;
    asio::dispatch(session_->strand_, [self] { self->release(); });
  } else if (behind_.close_wanted) {
    behind_.close_wanted = false;
    asio::dispatch(session_->strand_, [self] { self->do_close(); });
  }
}

void ChannelImpl::handover_shutdown_send() {
  if (behind_.shut) return;
  behind_.shut = true;
  behind_.eof_pending = true;
  if (!behind_.flushing) handover_idle();
}

// Reads and a write waiting for room end at once; what was written is
// handed over first, then the channel is closed.
void ChannelImpl::handover_close() {
  if (handover_closed_) return;
  handover_closed_ = true;
  if (ahead_.reader) completeWaiting(ahead_.reader, executor_, asio::error::operation_aborted, 0);
  if (!ahead_.fetching) ahead_.buf.reset();
  ahead_.off = ahead_.len = 0;
  if (behind_.writer) completeWaiting(behind_.writer, executor_, asio::error::operation_aborted, 0);
  behind_.close_wanted = true;
  if (!behind_.flushing) handover_idle();
}

// The last handle is gone: closed as by close(), then freed.
void ChannelImpl::handover_release() {
  behind_.release_wanted = true;
  if (!handover_closed_) return handover_close();
  if (!behind_.flushing) handover_idle();
}

void ChannelImpl::handover_cancel(OpKind kind, std::uint64_t op, asio::cancellation_type type) {
  if (kind == OpKind::read && (!ahead_.reader || ahead_.reader_op != op)) return;
  if (kind == OpKind::write && (!behind_.writer || behind_.writer_op != op)) return;
  if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) return handover_close();
  completeWaiting(kind == OpKind::read ? ahead_.reader : behind_.writer, executor_, asio::error::operation_aborted, 0);
}

// ---------------------------------------------------------------------------
// Channel

Channel::Channel(std::shared_ptr<ChannelImpl> impl) : impl_(std::move(impl)) {}

Channel::~Channel() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  if (impl->handover_) {
    auto ex = impl->executor_;
    asio::dispatch(ex, [impl = std::move(impl)] { impl->handover_release(); });
    return;
  }
  auto strand = impl->session_->strand_;
  asio::dispatch(strand, [impl = std::move(impl)] { impl->release(); });
}

Channel::executor_type Channel::get_executor() const { return impl_->executor_; }
const std::string& Channel::originator() const { return impl_->originator_; }
int Channel::originator_port() const { return impl_->originator_port_; }

void Channel::start_read(const std::shared_ptr<ChannelImpl>& impl, asio::mutable_buffer buf, ReadHandler h) {
  const auto op = impl->watch_cancellation(h, ChannelImpl::OpKind::read);
  if (impl->handover_) {
    asio::dispatch(impl->executor_,
                   [impl, buf, op, h = std::move(h)]() mutable { impl->handover_read(buf, std::move(h), op); });
    return;
  }
  asio::dispatch(impl->session_->strand_,
                 [impl, buf, op, h = std::move(h)]() mutable { impl->do_read(buf, std::move(h), op); });
}

void Channel::start_write(const std::shared_ptr<ChannelImpl>& impl, WriteBuffers bufs, WriteHandler h) {
  const auto op = impl->watch_cancellation(h, ChannelImpl::OpKind::write);
  if (impl->handover_) {
    asio::dispatch(impl->executor_,
                   [impl, bufs, op, h = std::move(h)]() mutable { impl->handover_write(bufs, std::move(h), op); });
    return;
  }
  asio::dispatch(impl->session_->strand_,
                 [impl, bufs, op, h = std::move(h)]() mutable { impl->do_write(bufs, std::move(h), op); });
}

void Channel::start_wait_close(const std::shared_ptr<ChannelImpl>& impl, WaitHandler h) {
  const auto op = impl->watch_cancellation(h, ChannelImpl::OpKind::wait_close);
  asio::dispatch(impl->session_->strand_,
                 [impl, op, h = std::move(h)]() mutable { impl->do_wait_close(std::move(h), op); });
}

void Channel::shutdown_send() {
  if (!impl_) return;
  if (impl_->handover_) {
    asio::dispatch(impl_->executor_, [impl = impl_] { impl->handover_shutdown_send(); });
    return;
  }
  asio::dispatch(impl_->session_->strand_, [impl = impl_] { impl->do_send_eof(); });
}

void Channel::close() {
  if (!impl_) return;
  if (impl_->handover_) {
    asio::dispatch(impl_->executor_, [impl = impl_] { impl->handover_close(); });
    return;
  }
  asio::dispatch(impl_->session_->strand_, [impl = impl_] { impl->do_close(); });
}

}  // namespace ferrovel::ssh
