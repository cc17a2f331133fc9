// A stream layer under a Beast WebSocket that lets its writer gather messages: a write it is told
// may wait is kept in memory and reported done at once, and the next write that may not wait
// sends everything kept before it together with its own bytes, in one system call. A writer with
// several messages ready sends them all with one call instead of one call each. What is kept
// stays below max_held_bytes: a write that would pass it leaves at once, with what was kept, so
// a long burst goes out in pieces of about that size rather than only once it has all been
// written.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quillet {

template <class Inner>
class GatheringStream {
 public:
  static constexpr std::size_t max_held_bytes = 64u << 10;

  using executor_type = typename Inner::executor_type;
  using next_layer_type = Inner;

  template <class... Args>
  explicit GatheringStream(Args&&... args) : inner_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }
  const Inner& next_layer() const noexcept { return inner_; }

  // The next write may wait for a later one. A writer that sets this must follow up with a
  // write that may not wait, or with nothing at all when the connection ends; whatever the next
  // write is (the message, or a control frame the WebSocket slips in first), it uses the flag
  // up, and clear_hold() drops it if no write came.
  void hold_next_write() { hold_next_ = true; }
  void clear_hold() { hold_next_ = false; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (!hold_next_ && held_.empty()) return inner_.async_write_some(buffers, std::forward<Token>(token));
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          std::size_t size = boost::asio::buffer_size(buffers);
          auto executor = boost::asio::get_associated_executor(handler, get_executor());
          if (std::exchange(hold_next_, false) && held_.size() + size <= max_held_bytes) {
            std::size_t at = held_.size();
            held_.resize(at + size);
            boost::asio::buffer_copy(boost::asio::buffer(held_.data() + at, size), buffers);
            boost::asio::post(executor,
                              boost::beast::bind_front_handler(std::move(handler), boost::beast::error_code(), size));
            return;
          }
          // Everything kept, then this write, all of it at once: the caller learns of a partial
          // write only as a failure.
          boost::asio::async_write(
              inner_, boost::beast::buffers_cat(boost::asio::const_buffer(held_.data(), held_.size()), buffers),
              boost::asio::bind_executor(executor, [this, size, handler = std::move(handler)](
                                                       boost::beast::error_code ec, std::size_t) mutable {
                held_.clear();
                std::move(handler)(ec, ec ? 0 : size);
              }));
        },
        token, buffers);
  }

  // A WebSocket's closing: what is kept is dropped (a close frame is written, and so sends it,
  // before the teardown begins).
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, GatheringStream& self, Handler&& handler) {
    self.held_.clear();
    self.hold_next_ = false;
    using boost::beast::websocket::async_teardown;
    async_teardown(role, self.inner_, std::forward<Handler>(handler));
  }

 private:
  Inner inner_;
  std::vector<unsigned char> held_;
  bool hold_next_ = false;
};

}  // namespace quillet
