// Small helpers shared by the dispatch sources: best-effort adapter calls
// that never swallow the cancellation of the task that makes them.
#pragma once

#include <exception>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/error/error.hpp"

namespace velmar::core::dispatch::detail {

inline bool is_cancellation(const std::exception_ptr& e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Runs `call`; its failure comes back as a value (null on success). An abort
// of the caller's task is rethrown so that cancel and shutdown take effect.
template <class T>
boost::asio::awaitable<std::exception_ptr> attempt(boost::asio::awaitable<T> call) {
  std::exception_ptr failure;
  try {
    co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
  co_return failure;
}

inline std::string one_line(const std::exception_ptr& e) { return base::error_from(e).one_line(); }

}  // namespace velmar::core::dispatch::detail
