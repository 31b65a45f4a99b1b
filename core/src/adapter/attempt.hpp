// Best-effort adapter calls: a call's failure comes back as a value so the
// caller can log it and go on, but a cancellation of the caller's own task is
// rethrown, never swallowed, so that cancel and shutdown take effect.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/errors.hpp"

namespace velmar::core::adapter {

using base::async::is_cancellation;

// Runs `call`, dropping its result; its failure comes back (null on success).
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

// Runs `call`; its result, or no result and its failure.
template <class T>
boost::asio::awaitable<std::pair<std::optional<T>, std::exception_ptr>> attempt_value(
    boost::asio::awaitable<T> call) {
  std::exception_ptr failure;
  std::optional<T> value;
  try {
    value = co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
  co_return std::make_pair(std::move(value), failure);
}

}  // namespace velmar::core::adapter
