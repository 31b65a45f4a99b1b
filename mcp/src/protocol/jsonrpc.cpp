#include "mcp/src/protocol/jsonrpc.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/json/strict.hpp"

namespace velmar::mcp::protocol {

namespace bj = boost::json;

namespace {

bool valid_id(const bj::value& id) noexcept { return id.is_string() || id.is_int64() || id.is_uint64(); }

void append_string(std::string& out, std::string_view s) { out += bj::serialize(bj::string_view(s.data(), s.size())); }

}  // namespace

bj::value parse_message(std::string_view text) {
  base::json::StrictOptions options;
  options.max_depth = kMessageDepth;
  return base::json::parse_strict(text, options);
}

Message classify(bj::value value) {
  Message m;
  auto* o = value.if_object();
  if (o == nullptr) return m;
  const bj::value* jsonrpc = o->if_contains("jsonrpc");
  if (jsonrpc == nullptr || !jsonrpc->is_string() || jsonrpc->get_string() != "2.0") return m;
  const bj::value* id = o->if_contains("id");
  if (const bj::value* method = o->if_contains("method")) {
    if (!method->is_string()) return m;
    m.method = std::string(method->get_string());
    if (const bj::value* p = o->if_contains("params")) m.params = *p;
    if (id == nullptr) {
      m.kind = Message::Kind::Notification;
    } else if (valid_id(*id)) {
      m.kind = Message::Kind::Request;
      m.id = *id;
    }
    return m;
  }
  if (id == nullptr || !valid_id(*id)) return m;
  m.id = *id;
  if (const bj::value* r = o->if_contains("result")) {
    m.kind = Message::Kind::Response;
    m.result = *r;
    return m;
  }
  const bj::value* e = o->if_contains("error");
  if (e == nullptr || !e->is_object()) return m;
  const auto& eo = e->get_object();
  const bj::value* code = eo.if_contains("code");
  const bj::value* message = eo.if_contains("message");
  if (code == nullptr || !code->is_int64() || message == nullptr || !message->is_string()) return m;
  m.kind = Message::Kind::ErrorResponse;
  m.error_code = code->get_int64();
  m.error_message = std::string(message->get_string());
  if (const bj::value* d = eo.if_contains("data")) m.error_data = *d;
  return m;
}

std::optional<std::int64_t> integer_id(const bj::value& id) noexcept {
  if (id.is_int64()) return id.get_int64();
  if (id.is_uint64() && id.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(id.get_uint64());
  return std::nullopt;
}

namespace {

// `head` then the method and the params, if any.
std::string write_call(std::string out, std::string_view method, const bj::value& params) {
  out += R"("method":)";
  append_string(out, method);
  if (!params.is_null()) {
    out += R"(,"params":)";
    out += base::json::serialize(params);
  }
  out += '}';
  return out;
}

}  // namespace

std::string write_request(std::int64_t id, std::string_view method, const bj::value& params) {
  return write_call(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",", method, params);
}

std::string write_notification(std::string_view method, const bj::value& params) {
  return write_call(R"({"jsonrpc":"2.0",)", method, params);
}

std::string write_result(const bj::value& id, const bj::value& result) {
  std::string out = R"({"jsonrpc":"2.0","id":)" + base::json::serialize(id) + R"(,"result":)";
  out += base::json::serialize(result);
  out += '}';
  return out;
}

std::string write_error(const bj::value& id, std::int64_t code, std::string_view message,
                        const std::optional<bj::value>& data) {
  std::string out = R"({"jsonrpc":"2.0","id":)" + base::json::serialize(id) + R"(,"error":{"code":)" +
                    std::to_string(code) + R"(,"message":)";
  append_string(out, message);
  if (data) {
    out += R"(,"data":)";
    out += base::json::serialize(*data);
  }
  out += "}}";
  return out;
}

}  // namespace velmar::mcp::protocol
