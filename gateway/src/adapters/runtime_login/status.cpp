#include "gateway/src/adapters/runtime_login/status.hpp"

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/process/child.hpp"
#include "base/text/unicode.hpp"
#include "base/time/rfc3339.hpp"
#include "core/src/acp/protocol.hpp"

namespace velmar::gateway::adapters::runtime_login {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::size_t kStatusBytes = 64;

// The entries of a credential file list: split at ":", trimmed, empty ones
// skipped; `f` returns true to stop.
template <class F>
void each_entry(std::string_view list, F&& f) {
  std::string_view rest = list;
  for (;;) {
    const auto colon = rest.find(':');
    const auto entry = base::text::trim(rest.substr(0, colon));
    if (!entry.empty() && f(entry)) return;
    if (colon == std::string_view::npos) return;
    rest = rest.substr(colon + 1);
  }
}

bool entry_present(std::string_view entry, base::time::SystemTime now) {
  if (const auto hash = entry.find('#'); hash != std::string_view::npos) {
    const auto v = read_auth_json(std::string(entry.substr(0, hash)));
    if (!v) return false;
    const auto* at = core::acp::find_pointer(*v, entry.substr(hash + 1));
    return at && at->is_string() && !at->get_string().empty();
  }
  const std::string path(entry);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  const auto v = read_auth_json(path);
  if (!v || !v->is_object()) return true;
  const auto* expires = v->get_object().if_contains("expiresAt");
  if (!expires || !expires->is_string()) return true;
  try {
    return base::time::parse_rfc3339(std::string_view(expires->get_string())) > now;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

asio::awaitable<std::optional<bool>> read_status(base::process::Child& child) {
  auto out = child.take_stdout();
  if (!out) co_return std::nullopt;
  std::string bytes;
  std::array<char, kStatusBytes> buf{};
  while (bytes.size() < kStatusBytes) {
    auto [ec, n] = co_await out->async_read_some(asio::buffer(buf.data(), kStatusBytes - bytes.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
    bytes.append(buf.data(), n);
  }
  boost::system::error_code ignored;
  out->close(ignored);
  const auto status = co_await child.wait();
  if (!status.success()) co_return std::nullopt;
  json::error_code ec;
  const auto v = json::parse(bytes, ec);
  if (ec || !v.is_bool()) co_return std::nullopt;
  co_return v.get_bool();
}

asio::awaitable<std::optional<bool>> authenticated(StatusSettings settings) {
  return authenticated(std::move(settings), std::chrono::duration_cast<std::chrono::milliseconds>(kStatusLimit));
}

asio::awaitable<std::optional<bool>> authenticated(StatusSettings settings, std::chrono::milliseconds limit) {
  if (settings.auth_command) {
    base::process::Command cmd;
    cmd.program = settings.auth_command->program;
    cmd.args = settings.auth_command->args;
    cmd.env = own_environment();
    cmd.in = base::process::Stdio::Null;
    cmd.out = base::process::Stdio::Pipe;
    cmd.err = base::process::Stdio::Null;
    std::optional<base::process::Child> child;
    try {
      child.emplace(base::process::Child::spawn(co_await asio::this_coro::executor, cmd));
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
    std::optional<bool> answer;
    try {
      answer = co_await base::async::with_timeout(read_status(*child), limit);
    } catch (const std::exception&) {
      answer.reset();
    }
    // However the check ended, nothing of the command outlives it.
    child->signal_group(SIGKILL);
    co_return answer;
  }
  if (settings.auth_file) co_return auth_files_present(*settings.auth_file);
  co_return std::nullopt;
}

bool auth_files_present(std::string_view list) { return auth_files_present(list, std::chrono::system_clock::now()); }

bool auth_files_present(std::string_view list, base::time::SystemTime now) {
  bool present = false;
  each_entry(list, [&](std::string_view entry) { return present = entry_present(entry, now); });
  return present;
}

std::optional<std::string> credential_expires_at(std::string_view list) {
  std::optional<std::string> expires;
  each_entry(list, [&](std::string_view entry) {
    if (const auto hash = entry.find('#'); hash != std::string_view::npos) {
      const auto v = read_auth_json(std::string(entry.substr(0, hash)));
      const auto* at = v ? core::acp::find_pointer(*v, entry.substr(hash + 1)) : nullptr;
      return at && at->is_string() && !at->get_string().empty();
    }
    const auto v = read_auth_json(std::string(entry));
    const auto* o = v ? v->if_object() : nullptr;
    const auto* e = o ? o->if_contains("expiresAt") : nullptr;
    if (!e || !e->is_string()) return false;
    expires.emplace(e->get_string());
    return true;
  });
  return expires;
}

std::optional<json::value> read_auth_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = ss.str();
  json::error_code ec;
  auto v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace velmar::gateway::adapters::runtime_login
