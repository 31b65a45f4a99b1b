#include "src/acp_tunnel_source.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory_resource>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"

namespace velmar::app {

namespace json = boost::json;

namespace {

bool valid_tool(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return false;
  const auto* name = o->if_contains("name");
  const auto* schema = o->if_contains("inputSchema");
  return name && name->is_string() && schema && schema->is_object();
}

std::string_view tool_name_of(const json::object& tool) {
  const json::string& s = tool.at("name").as_string();
  return {s.data(), s.size()};
}

// The tools of a "tools/list" result, or nothing when any part is malformed.
std::optional<std::vector<json::object>> listed_tools(const json::value& result) {
  const auto* o = result.if_object();
  if (!o) return std::nullopt;
  const auto* tools = o->if_contains("tools");
  if (!tools || !tools->is_array()) return std::nullopt;
  std::vector<json::object> out;
  out.reserve(tools->as_array().size());
  for (const auto& t : tools->as_array()) {
    if (!valid_tool(t)) return std::nullopt;
    out.push_back(t.as_object());
  }
  return out;
}

}  // namespace

namespace {

// The keeper rule over any list of names (the public form takes strings,
// the catalogue views of them).
template <class Names>
std::string_view keeper_of(std::string_view tool_name, const Names& publishers) {
  // A name without a "." has no server part.
  if (const auto dot = tool_name.find('.'); dot != std::string_view::npos && dot > 0) {
    const std::string_view prefix = tool_name.substr(0, dot);
    for (std::string_view p : publishers)
      if (p == prefix) return p;
  }
  std::string_view smallest = publishers.front();
  for (std::string_view p : publishers) smallest = std::min(smallest, p);
  return smallest;
}

// Listings by server name, shared with the table they were read from.
using Listings = std::map<std::string, std::shared_ptr<const Discovered>>;

// One catalogue entry without a copy of its description.
struct Named {
  std::string_view server;
  const json::object* tool = nullptr;
  std::string_view tool_name;
  std::pmr::string exposed;
};

using NamedList = std::pmr::vector<Named>;

// Scratch memory for one catalogue: the catalogue is rebuilt for every
// listing and every call, and its many small pieces (entries, names, the
// set of taken names) come from one buffer on the stack instead of the heap.
class Scratch {
 public:
  std::pmr::memory_resource* resource() noexcept { return &arena_; }

 private:
  alignas(std::max_align_t) std::array<std::byte, 32 * 1024> buffer_;
  std::pmr::monotonic_buffer_resource arena_{buffer_.data(), buffer_.size()};
};

// The catalogue's names, in entry order; the views point into the listings,
// and the list's memory is `mr`'s.
NamedList name_entries(const std::vector<std::pair<std::string_view, const Discovered*>>& servers,
                       std::pmr::memory_resource* mr) {
  NamedList entries(mr);
  std::size_t total = 0;
  for (const auto& [server, disc] : servers) total += disc->tools.size();
  entries.reserve(total);
  for (const auto& [server, disc] : servers) {
    const std::size_t first = entries.size();
    for (const auto& t : disc->tools) entries.push_back(Named{server, &t, tool_name_of(t), std::pmr::string(mr)});
    // By published name; equal names keep their published order (the
    // descriptions sit in one vector, so their addresses give that order).
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end(), [](const Named& a, const Named& b) {
      return a.tool_name != b.tool_name ? a.tool_name < b.tool_name : a.tool < b.tool;
    });
  }

  // Entries grouped by published name, each group in entry order: the first
  // pass's claims are decided group by group. Every group's keeper publishes
  // the name, so the first pass claims every distinct name exactly once.
  std::pmr::vector<std::size_t> order(entries.size(), mr);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = entries[a].tool_name;
    const auto& y = entries[b].tool_name;
    return x != y ? x < y : a < b;
  });
  std::pmr::vector<bool> named(entries.size(), false, mr);
  std::pmr::vector<std::string_view> distinct(mr);
  std::pmr::vector<std::string_view> publishers(mr);
  for (std::size_t run = 0; run < order.size();) {
    const std::string_view name = entries[order[run]].tool_name;
    std::size_t end = run;
    publishers.clear();
    while (end < order.size() && entries[order[end]].tool_name == name) publishers.push_back(entries[order[end++]].server);
    const std::string_view keeps = keeper_of(name, publishers);
    for (std::size_t k = run; k < end; ++k) {
      auto& e = entries[order[k]];
      if (e.server == keeps) {
        e.exposed = name;
        named[order[k]] = true;
        break;
      }
    }
    distinct.push_back(name);
    run = end;
  }

  // Views of the entries' own names: `entries` is not resized from here on.
  std::pmr::set<std::string_view> second(mr);
  auto taken = [&](std::string_view n) {
    return std::binary_search(distinct.begin(), distinct.end(), n) || second.contains(n);
  };
  std::pmr::string base(mr);
  std::pmr::string candidate(mr);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (named[i]) continue;
    auto& e = entries[i];
    base.assign(e.server).append(".").append(e.tool_name);
    candidate = base;
    for (std::uint64_t n = 2; taken(candidate); ++n) {
      candidate = base;
      candidate.append(".").append(std::to_string(n));
    }
    e.exposed = candidate;
    second.insert(e.exposed);
  }
  return entries;
}

NamedList name_entries_of(const std::map<std::string, Discovered>& listings, std::pmr::memory_resource* mr) {
  std::vector<std::pair<std::string_view, const Discovered*>> servers;
  servers.reserve(listings.size());
  for (const auto& [name, d] : listings) servers.emplace_back(name, &d);
  return name_entries(servers, mr);
}

NamedList name_entries_of(const Listings& listings, std::pmr::memory_resource* mr) {
  std::vector<std::pair<std::string_view, const Discovered*>> servers;
  servers.reserve(listings.size());
  for (const auto& [name, d] : listings) servers.emplace_back(name, d.get());
  return name_entries(servers, mr);
}

json::object exposed_tool(const Named& e) {
  json::object tool = *e.tool;
  tool["name"] = std::string_view(e.exposed);
  return tool;
}

// The exposed descriptions sorted by exposed name.
std::vector<json::object> listed_descriptions(const Listings& listings) {
  Scratch scratch;
  const NamedList entries = name_entries_of(listings, scratch.resource());
  std::pmr::vector<const Named*> sorted(scratch.resource());
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const Named* a, const Named* b) { return a->exposed < b->exposed; });
  std::vector<json::object> out;
  out.reserve(sorted.size());
  for (const Named* e : sorted) out.push_back(exposed_tool(*e));
  return out;
}

// The (server name, published name) an exposed name routes to.
std::optional<std::pair<std::string, std::string>> route_in_catalogue(const Listings& listings,
                                                                      std::string_view name) {
  Scratch scratch;
  const NamedList entries = name_entries_of(listings, scratch.resource());
  for (const auto& e : entries) {
    if (e.exposed == name) return std::pair{std::string(e.server), std::string(e.tool_name)};
  }
  return std::nullopt;
}

}  // namespace

std::string keeper(std::string_view tool_name, const std::vector<std::string>& publishers) {
  return std::string(keeper_of(tool_name, publishers));
}

std::vector<CatalogEntry> catalog(const std::map<std::string, Discovered>& listings) {
  Scratch scratch;
  std::vector<CatalogEntry> out;
  for (const auto& e : name_entries_of(listings, scratch.resource())) {
    CatalogEntry c;
    c.tool = exposed_tool(e);
    c.server_name = std::string(e.server);
    c.tool_name = std::string(e.tool_name);
    c.exposed_name = std::string(e.exposed);
    out.push_back(std::move(c));
  }
  return out;
}

struct AcpTunnelSource::State {
  std::shared_ptr<core::acp_mcp::AcpMcpTunnel> tunnel;
  std::size_t session_cap;

  struct Session {
    Listings servers;
    std::uint64_t used = 0;
  };
  mutable std::mutex listings_mu;
  std::map<std::string, Session, std::less<>> listings;
  // Use stamp → channel id: the front is the session least recently used.
  std::map<std::uint64_t, std::string> by_use;
  std::uint64_t next_stamp = 0;

  std::mutex flight_mu;
  std::set<std::pair<std::string, std::string>> in_flight;

  // Under listings_mu.
  void touch(Session& s, const std::string& channel) {
    if (s.used != 0) by_use.erase(s.used);
    s.used = ++next_stamp;
    by_use.emplace(s.used, channel);
  }

  // The session's listings (shared, never changed once stored); a use of the session.
  Listings take(const std::string& channel) {
    std::lock_guard lock(listings_mu);
    auto it = listings.find(channel);
    if (it == listings.end()) return {};
    touch(it->second, it->first);
    return it->second.servers;
  }

  void store(const std::string& channel, const std::string& name, Discovered d) {
    std::lock_guard lock(listings_mu);
    auto it = listings.find(channel);
    if (it == listings.end()) {
      if (listings.size() >= session_cap && !by_use.empty()) {
        auto oldest = by_use.begin();
        listings.erase(oldest->second);
        by_use.erase(oldest);
      }
      it = listings.emplace(channel, Session{}).first;
    }
    it->second.servers.insert_or_assign(name, std::make_shared<const Discovered>(std::move(d)));
    touch(it->second, it->first);
  }

  // False when a discovery of the pair is already running.
  bool start_flight(const std::string& channel, const std::string& name) {
    std::lock_guard lock(flight_mu);
    return in_flight.emplace(channel, name).second;
  }
  void end_flight(const std::string& channel, const std::string& name) {
    std::lock_guard lock(flight_mu);
    in_flight.erase({channel, name});
  }

  // Ends the discovery's flight however the task ends, its frame destroyed
  // unfinished at shutdown included.
  struct FlightGuard {
    std::shared_ptr<State> st;
    std::string channel;
    std::string name;
    ~FlightGuard() { st->end_flight(channel, name); }
  };

  static boost::asio::awaitable<void> discover(std::shared_ptr<State> st, std::string channel, std::string name,
                                               std::string server_id);
};

boost::asio::awaitable<void> AcpTunnelSource::State::discover(std::shared_ptr<State> st, std::string channel,
                                                              std::string name, std::string server_id) {
  FlightGuard guard{st, channel, name};
  std::optional<std::vector<json::object>> tools;
  try {
    std::optional<std::string> server{server_id};
    std::string method = "tools/list";
    json::value none;
    json::value result = co_await st->tunnel->call(channel, std::move(server), std::move(method), std::move(none));
    tools = listed_tools(result);
  } catch (const std::exception&) {
    // A failed discovery is silent; the next listing tries again.
  }
  if (tools) st->store(channel, name, Discovered{std::move(server_id), std::move(*tools)});
}

AcpTunnelSource::AcpTunnelSource(std::shared_ptr<core::acp_mcp::AcpMcpTunnel> tunnel)
    : AcpTunnelSource(std::move(tunnel), kListingSessionCap) {}

AcpTunnelSource::AcpTunnelSource(std::shared_ptr<core::acp_mcp::AcpMcpTunnel> tunnel, std::size_t session_cap)
    : state_(std::make_shared<State>()) {
  state_->tunnel = std::move(tunnel);
  state_->session_cap = std::max<std::size_t>(session_cap, 1);
}

std::vector<json::object> AcpTunnelSource::tools(const std::optional<mcp::mcp::SessionCtx>& session) {
  if (!session) return {};
  const std::string& channel = session->session_id;
  auto listings = state_->take(channel);

  std::set<std::string> names;
  for (auto& n : state_->tunnel->attached_server_names(channel)) names.insert(std::move(n));
  for (const auto& [n, _] : listings) names.insert(n);

  for (const auto& name : names) {
    auto server_id = state_->tunnel->resolve_by_name(channel, name);
    if (!server_id) continue;
    if (auto it = listings.find(name); it != listings.end() && it->second->server_id == *server_id) continue;
    auto* rt = base::async::Runtime::current();
    if (rt == nullptr) continue;
    if (!state_->start_flight(channel, name)) continue;
    base::async::spawn(rt->executor(), State::discover(state_, channel, name, std::move(*server_id)),
                       "tunnel tool discovery");
  }

  return listed_descriptions(listings);
}

boost::asio::awaitable<mcp::mcp::ToolOutcome> AcpTunnelSource::call(std::optional<mcp::mcp::SessionCtx> session,
                                                                     std::string name, json::object arguments) {
  if (!session) throw base::Error("ACP tunnel capabilities require a session token");
  const std::string channel = std::move(session->session_id);

  std::string server;
  std::string tool;
  {
    if (auto routed = route_in_catalogue(state_->take(channel), name)) {
      server = std::move(routed->first);
      tool = std::move(routed->second);
    } else if (const auto dot = name.find('.'); dot != std::string::npos && dot > 0) {
      // Before any listing a call may name its server as the prefix.
      server = name.substr(0, dot);
      tool = name;
    } else {
      co_return error_result(fmt::format(
          "tool {} is not available: no connected server has published it, and it carries no <server>.<tool> "
          "prefix to route by before discovery",
          json::serialize(json::string(name))));
    }
  }

  auto server_id = state_->tunnel->resolve_by_name(channel, server);
  if (!server_id)
    co_return error_result(fmt::format("{} not connected: open the Velmar side panel in your browser", server));

  json::object params;
  params["arguments"] = std::move(arguments);
  params["name"] = tool;
  json::value sent(std::move(params));
  std::string method = "tools/call";
  std::optional<std::string> failure;
  json::value result;
  try {
    result = co_await state_->tunnel->call(channel, std::move(server_id), std::move(method), std::move(sent));
  } catch (const base::Error& e) {
    failure = e.message();
  }
  if (failure) co_return error_result(*failure);
  bool is_error = false;
  if (const auto* o = result.if_object())
    if (const auto* flag = o->if_contains("isError")) is_error = flag->is_bool() && flag->as_bool();
  co_return mcp::mcp::ToolOutcome{std::move(result), is_error};
}

std::map<std::string, Discovered> AcpTunnelSource::discovered(std::string_view channel_id) const {
  std::map<std::string, Discovered> out;
  std::lock_guard lock(state_->listings_mu);
  auto it = state_->listings.find(channel_id);
  if (it == state_->listings.end()) return out;
  for (const auto& [name, d] : it->second.servers) out.emplace(name, *d);
  return out;
}

mcp::mcp::ToolOutcome AcpTunnelSource::error_result(std::string_view text) {
  json::object item;
  item["text"] = text;
  item["type"] = "text";
  json::array content;
  content.push_back(std::move(item));
  json::object out;
  out["content"] = std::move(content);
  out["isError"] = true;
  return mcp::mcp::ToolOutcome{json::value(std::move(out)), true};
}

}  // namespace velmar::app
