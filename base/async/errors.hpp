// Typed failures of the async primitives, each with a fixed display text.
#pragma once

#include "base/error/error.hpp"

namespace velmar::base::async {

// Sending into a channel that was closed.
class ChannelClosedError : public Error {
 public:
  ChannelClosedError() : Error("channel closed") {}
};

}  // namespace velmar::base::async
