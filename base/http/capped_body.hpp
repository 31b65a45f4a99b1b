// A streamed body pulled whole under a cap: at most `keep` bytes kept, every
// byte counted, so a body past its limit is measured without being held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velmar::base::http {

class StreamedResponse;

struct CappedBody {
  std::string bytes;
  std::uint64_t total = 0;
};

// Throws the transport's error when the body breaks or its time runs out.
boost::asio::awaitable<CappedBody> read_capped(StreamedResponse& response, std::size_t keep);

}  // namespace velmar::base::http
