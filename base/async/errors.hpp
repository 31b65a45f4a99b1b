// Typed failures of the async primitives, each with a fixed display text.
#pragma once

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/error/error.hpp"

namespace velmar::base::async {

// Sending into a channel that was closed.
class ChannelClosedError : public Error {
 public:
  ChannelClosedError() : Error("channel closed") {}
};

// True when `e` is the operation_aborted of a cancelled wait: the caller's own
// cancellation, to be rethrown rather than reported.
inline bool is_cancellation(const std::exception_ptr& e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace velmar::base::async
