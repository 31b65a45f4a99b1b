/*
 * Drains the response to its end even after the kept part is full, because total must count the
 * rest.
 */
#include "base/http/capped_body.hpp"

#include <algorithm>

#include "base/http/client.hpp"

namespace velmar::base::http {

boost::asio::awaitable<CappedBody> read_capped(StreamedResponse& response, std::size_t keep) {
  CappedBody out;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) break;
    out.total += chunk->size();
    if (out.bytes.size() < keep) {
      const std::size_t room = keep - out.bytes.size();
      // With keep 10, chunks of 6 and 8 leave 10 bytes and total 14.
      out.bytes.append(*chunk, 0, std::min(room, chunk->size()));
    }
  }
  co_return out;
}

}  // namespace velmar::base::http
