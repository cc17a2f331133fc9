// The executor on which a connection's handlers run one at a time, chosen to cost the least.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quillet {

// `ex` when its handlers already run one at a time, else a strand over it. They do on a strand,
// and on an io_context made for one thread (concurrency hint 1: only one thread ever runs it at
// a time), whose own executor is then an implicit strand and costs none of a strand's
// re-queueing of every handler. Every handler of the connection copies its executor, so its type
// matters: a strand over an io_context's own executor fits inside an any_io_executor without an
// allocation, and answers its questions (blocking, outstanding work) without asking through a
// second type-erased executor.
inline boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex) {
  using Direct = boost::asio::io_context::executor_type;
  if (ex.target<boost::asio::strand<Direct>>() || ex.target<boost::asio::strand<boost::asio::any_io_executor>>())
    return ex;
  if (const auto* direct = ex.target<Direct>()) {
    auto& scheduler = boost::asio::use_service<boost::asio::detail::scheduler>(direct->context());
    if (scheduler.concurrency_hint() == 1) return ex;
    return boost::asio::make_strand(*direct);
  }
  return boost::asio::make_strand(ex);
}

}  // namespace quillet
