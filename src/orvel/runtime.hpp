// The asynchronous runtime each client owns: the client's connection tasks and the network side
// of its operations, run by one thread at a time (they never wait for each other's locks). While
// an event loop awaits the client, the loop's thread runs them, so a call and its answer never
// cross threads; otherwise the runtime's own thread does. No Python object ever reaches this
// work, so it never needs the interpreter lock.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace orvel {

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // The thread that runs the runtime's work (defined in runtime.cpp).
  class Worker;

  // Throws std::system_error when the thread cannot be started.
  static std::shared_ptr<Runtime> create();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Waits for the outstanding work (the owner has closed its connection first). On the runtime's
  // own thread, which cannot join itself, the thread is handed to the reaper: one thread of the
  // process that joins such threads as they come, so their stacks are freed.
  // Either way the reaper then trims the C library's allocator, so that the memory the runtime's
  // client held goes back to the system.
  ~Runtime();

  boost::asio::any_io_executor executor();
  bool running_in_this_thread() const;

  // Lending the work to an event loop's thread (`driver` names the loop): the runtime's thread
  // parks, and the loop runs the ready work with poll() whenever reactor_fd() turns readable.
  // The thread takes the work back by itself once the loop has not run it for a while, and at
  // take_back(), which a wait that blocks must call first. lend() is false after interpreter exit.
  bool lend(const void* driver);
  void take_back();
  // Whom the work is lent to; nullptr while the runtime's thread runs it.
  const void* driver() const;
  // Runs the ready work; false when it is no longer lent to `driver`.
  bool poll(const void* driver);
  int reactor_fd();

  // Called once when the interpreter exits, before the thread is stopped (closes the
  // connection the runtime serves).
  void on_exit(std::function<void()> close) { on_exit_ = std::move(close); }
  // Called when the runtime is let go, on whichever thread lets it go, without the interpreter
  // lock: each loop that watched its descriptor leaves one, under a key of its own (a second one
  // under the same key replaces the first), so that it stops watching without waiting for its next
  // await. Set on a loop's thread with the interpreter lock held.
  void when_gone(const void* key, std::function<void()> callback);

 private:
  Runtime();
  friend void shut_down_runtimes();

  std::unique_ptr<Worker> worker_;
  std::function<void()> on_exit_;
  std::vector<std::pair<const void*, std::function<void()>>> when_gone_;
};

// Interpreter exit: closes every live runtime's connection, stops its thread and joins it,
// then stops the threads still waiting for the reaper, and the reaper itself, and joins them.
void shut_down_runtimes();
// Asks the reaper thread to give the memory the C library keeps free back to the system soon: at
// most once every 100 ms, never after interpreter exit, never on the caller's thread. A
// runtime's release asks for it; so may whoever just freed a lot (the end of a burst of calls).
void trim_allocator_soon();
// True once shut_down_runtimes() has run: no runtime works any more, so nothing may wait for one.
bool runtimes_shut_down();

}  // namespace orvel
