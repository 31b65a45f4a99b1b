// The published form of each ACP session's runtime state: what the session
// is doing, a sentence for people, the actions a client may offer and the
// blocking requests, numbered per session so that a client can tell a newer
// snapshot from an older one. One instance per process, shared; entries
// stay for the life of the process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace velmar::gateway::adapters::session_snapshot {

class SessionSnapshots final {
 public:
  // The snapshot of `state` (the runtime's report with "gateway",
  // "automation" and "requests" added), stored as the session's latest.
  // `request_pending`: the caller's view that an operation or prompt of the
  // session is pending. The revision rises only when the snapshot changed.
  boost::json::object project(std::string_view session, boost::json::object state, bool request_pending);

  // True when `snapshot` has not yet been published to `destination` (by
  // epoch and revision); records it as published.
  bool should_publish(std::string_view session, const boost::json::object& snapshot, std::string_view destination);

 private:
  struct Published {
    std::string epoch;
    std::uint64_t revision = 0;
    std::string destination;
  };
  std::mutex latest_mu_;
  std::map<std::string, boost::json::object, std::less<>> latest_;
  std::mutex published_mu_;
  std::map<std::string, Published, std::less<>> published_;
};

}  // namespace velmar::gateway::adapters::session_snapshot
