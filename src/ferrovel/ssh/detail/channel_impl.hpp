#pragma once

// The state behind a Channel handle. Lives on the session's strand; the
// libssh callbacks point at it until release() unregisters them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "ferrovel/ssh/session.hpp"

namespace ferrovel::ssh {

namespace asio = boost::asio;

struct ChannelImpl : std::enable_shared_from_this<ChannelImpl> {
  std::shared_ptr<Session> owner_;
  Session::Impl* session_ = nullptr;
  ssh_channel channel_ = nullptr;
  asio::any_io_executor executor_;  // the channel's own strand
  ssh_channel_callbacks_struct callbacks_{};
  std::string originator_;
  int originator_port_ = 0;

  std::size_t buffered_ = 0;  // bytes libssh holds for us
  // What a read took from libssh beyond the reader's buffer; later reads are
  // served from here first.
  std::unique_ptr<char[]> staged_;
  std::size_t staged_len_ = 0;
  std::size_t staged_off_ = 0;
  bool remote_eof_ = false;
  bool remote_closed_ = false;
  bool eof_sent_ = false;
  bool eof_wanted_ = false;
  bool closed_ = false;    // close() was called
  bool released_ = false;  // freed
  bool waiting_ = false;   // in the session's writer wait list

  // The pending operations' handlers live in optionals: this Asio release's
  // any_completion_handler must never be move-assigned (it would wrap itself
  // without end), only move-constructed.
  bool reading_ = false;
  asio::mutable_buffer read_buffer_;
  // Bytes already copied into the pending read's buffer. A read gathers the
  // data of every packet that one pump takes in (up to its buffer's size)
  // and completes at the end of that pump, not once per packet.
  std::size_t read_filled_ = 0;
  bool read_listed_ = false;  // in the session's list of reads to complete
  std::optional<Channel::ReadHandler> read_handler_;

  bool writing_ = false;
  Channel::WriteBuffers write_buffers_;
  std::optional<Channel::WriteHandler> write_handler_;

  // The wait for the peer's close (async_wait_peer_close).
  std::optional<Channel::WaitHandler> close_waiter_;

  // Numbers the operations, so that a cancellation that arrives late never
  // ends a later operation.
  std::atomic<std::uint64_t> next_op_{0};
  std::uint64_t read_op_ = 0;
  std::uint64_t write_op_ = 0;
  std::uint64_t wait_op_ = 0;

  enum class OpKind { read, write, wait_close };

  // --- Hand-over buffers ----------------------------------------------------
  // When the channel's strand runs on other threads than the session's,
  // every hand-over between the two wakes a thread, and a TLS stream reads
  // and writes one record (16 KiB) at a time: one round trip between two
  // threads per record. Such a channel therefore reads ahead (one hand-over
  // fills a buffer that later reads take from) and writes behind (a write
  // completes once copied into a buffer, which one hand-over at a time
  // flushes into the session). Everything below is owned by the channel's
  // strand (executor_); only the buffer of a fetch in flight and the
  // front of a flush in flight are lent to the session's strand.
  bool handover_ = false;

  struct Ahead {
    std::unique_ptr<char[]> buf;
    std::size_t buf_size = 0;  // of buf
    std::size_t cap = 0;       // of the next fetch
    std::size_t off = 0;
    std::size_t len = 0;
    bool fetching = false;
    error_code error;  // how the stream ended, shown once the data is taken
    std::optional<Channel::ReadHandler> reader;
    asio::mutable_buffer reader_buf;
    std::uint64_t reader_op = 0;
  } ahead_;

  struct Behind {
    std::vector<char> back;   // written, not yet handed over
    std::vector<char> front;  // being handed over
    std::size_t front_done = 0;
    bool flushing = false;
    error_code error;  // the first failed hand-over; later writes fail with it
    std::optional<Channel::WriteHandler> writer;  // waits for room
    Channel::WriteBuffers writer_bufs;
    std::uint64_t writer_op = 0;
    bool shut = false;         // shutdown_send() was called: no more writes
    bool eof_pending = false;  // EOF goes out once the flush is done
    bool close_wanted = false;
    bool release_wanted = false;
  } behind_;

  bool handover_closed_ = false;  // close() was called (channel side)

  void handover_read(asio::mutable_buffer buf, Channel::ReadHandler h, std::uint64_t op);
  void handover_fetch();
  void handover_fetched(error_code ec, std::size_t n);
  std::size_t handover_take(asio::mutable_buffer buf);
  void handover_write(Channel::WriteBuffers b, Channel::WriteHandler h, std::uint64_t op);
  std::size_t handover_copy_in(const Channel::WriteBuffers& b);
  void handover_flush();
  void handover_flush_rest();
  void handover_flushed(error_code ec, std::size_t n);
  void handover_idle();
  void handover_shutdown_send();
  void handover_close();
  void handover_release();
  void handover_cancel(OpKind kind, std::uint64_t op, asio::cancellation_type type);

  void finish_read(error_code ec, std::size_t n);
  void finish_write(error_code ec, std::size_t n);
  void do_read(asio::mutable_buffer buf, Channel::ReadHandler h, std::uint64_t op);
  std::size_t take_staged(asio::mutable_buffer buf);
  void do_write(Channel::WriteBuffers b, Channel::WriteHandler h, std::uint64_t op);
  void do_wait_close(Channel::WaitHandler h, std::uint64_t op);
  void finish_wait_close(error_code ec);
  void cancel(OpKind kind, std::uint64_t op, asio::cancellation_type type);
  template <typename Handler>
  std::uint64_t watch_cancellation(Handler& h, OpKind kind);
  void try_write();
  void do_send_eof();
  void do_close();
  void release();
  void session_lost();

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user);
  static void on_eof(ssh_session, ssh_channel, void* user);
  static void on_close(ssh_session, ssh_channel, void* user);
};

}  // namespace ferrovel::ssh
