// Sign-in, sign-out, setup, the password change and the public URL.
#include <boost/json.hpp>

#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/time/rfc3339.hpp"
#include "core/src/acp/protocol.hpp"
#include "gateway/src/adapters/runtime_console/log_detail.hpp"
#include "gateway/src/adapters/runtime_console/routes.hpp"
#include "base/json/write.hpp"

namespace velmar::gateway::adapters::runtime_console {

namespace json = boost::json;
using base::log::kv;
using detail::kTarget;

namespace {

// Each of these pairs the code string of an error answer with its HTTP status, and each is
// returned by at least two of the handlers below.
constexpr ApiError kInvalidRequest{"invalid_request", 400};
constexpr ApiError kNotInitialized{"not_initialized", 409};
constexpr ApiError kWrongPassword{"wrong_password", 401};
constexpr ApiError kVerifyFailed{"verify_failed", 500};
constexpr ApiError kRateLimited{"rate_limited", 429};
constexpr ApiError kWriteFailed{"write_failed", 500};

// The body as a JSON object, or nullopt. `unique`: the keys that may not
// repeat (others keep their last value); nullopt refuses every repeat.
std::optional<json::object> body_object(std::string_view body, std::optional<std::vector<std::string>> unique) {
  // With {"password"} a body such as {"password":"a","password":"b"} is refused, while another
  // repeated key is tolerated. With nullopt any repeat refuses the body.
  base::json::StrictOptions options;
  options.unique_top_level_keys = std::move(unique);
  try {
    auto v = base::json::parse_strict(body, options);
    // Valid JSON of another kind, such as [] or 3, falls through to the same nullopt as a parse
    // error, so callers answer both with invalid_request.
    if (auto* o = v.if_object()) return std::move(*o);
  } catch (const base::Error&) {
  }
  return std::nullopt;
}

// A key that is absent or null is nullopt; `bad` is set for another type.
std::optional<std::string> optional_string(const json::object& o, std::string_view key, bool& bad) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    // The flag is only ever set here, never cleared, so a caller can pass one flag through several
    // reads and test it once at the end.
    bad = true;
    return std::nullopt;
  }
  return std::string(v->get_string());
}

// Absent, null and wrongly typed all give nullopt, so no separate flag is needed. An empty string
// still counts as given.
std::optional<std::string> required_string(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// What a setup body asked for. A body may carry both a password and generate; setup_handler
// refuses that combination, not the reader.
struct SetupRequest {
  std::optional<std::string> password;
  bool generate = false;
  std::optional<std::string> setup_token;
};

// Reads the body without judging the password. Returns nullopt for a body that is not an object,
// repeats a key or holds a value of the wrong type.
std::optional<SetupRequest> read_setup(std::string_view body) {
  const auto o = body_object(body, std::nullopt);
  if (!o) return std::nullopt;
  SetupRequest r;
  bool bad = false;
  r.password = optional_string(*o, "password", bad);
  r.setup_token = optional_string(*o, "setupToken", bad);
  if (const auto* g = o->if_contains("generate")) {
    // Unlike the two string keys, an explicit null is refused here: {"generate":null} is not a
    // bool. Leaving the key out means false.
    if (!g->is_bool()) return std::nullopt;
    r.generate = g->get_bool();
  }
  if (bad) return std::nullopt;
  return r;
}

// Appends rather than replaces, so set-cookie headers already on the response stay.
ServerResponse with_cookie(ServerResponse r, std::string cookie) {
  r.headers.push_back(Header{"set-cookie", std::move(cookie)});
  return r;
}

// Whether the password verifies; nullopt (logged) when it could not be
// checked at all.
boost::asio::awaitable<std::optional<bool>> check_password(const RuntimeConsole& console, std::string password,
                                                           std::string hash) {
  std::optional<std::string> failure;
  try {
    co_return co_await verify_blocking(std::move(password), std::move(hash), console.blocking());
  } catch (const std::exception& e) {
    // The text is copied because the exception, and the pointer what() returns, do not outlive the
    // handler.
    failure = e.what();
  }
  // Reached only after an exception, so failure holds a value here. A wrong password is not a
  // failure: it comes back as false from the try block.
  VLOG_ERROR(kTarget, "runtime console: could not check the password", kv("error", *failure));
  co_return std::nullopt;
}

ServerResponse ok_answer() {
  json::object o;
  o["ok"] = true;
  return json_answer(200, o);
}

}  // namespace

ServerResponse json_answer(int status, const json::value& value) {
  return ServerResponse::json(status, base::json::to_sorted_json(value));
}

// Login and the password change both pass this key to the same limiter, so guesses made through
// either one count against the same client.
std::string client_key(const ConsoleContext& context, const ServerRequest& request) {
  return lib::client_ip(context.trusted_proxies, request.peer_address, request.headers);
}

// Checks run from cheap to costly: shutdown, console, origin, limiter, body, then the hash. Only a
// verified password reaches create_session.
boost::asio::awaitable<ServerResponse> login_handler(ContextPtr context, ServerRequest request) {
  // A null context passes this test and is left for ctx to judge. The later *context relies on ctx
  // having returned no error.
  if (context && context->stopping()) co_return shutting_down_response();
  const auto c = ctx(context);
  if (const auto* e = std::get_if<ApiError>(&c)) co_return error_response(*e);
  // c stays in the coroutine frame, so whatever it holds is kept until the handler ends, across
  // every co_await that uses this reference.
  RuntimeConsole& console = *std::get<0>(c).first;
  if (!same_origin(request.headers)) co_return error_response(ApiError{"cross_origin", 403});
  // Asked before the body is read or anything hashed, so a flood costs no
  // Argon2 work.
  const std::string key = client_key(*context, request);
  const auto admission = co_await runtime_credentials::admit_slowed(console.limiter(), key);
  if (!admission.allowed) co_return error_response(kRateLimited);
  const auto body = body_object(request.body, std::vector<std::string>{"password"});
  std::optional<std::string> password = body ? required_string(*body, "password") : std::nullopt;
  if (!password) co_return error_response(kInvalidRequest);
  // config() returns a copy, so the hash checked below is the one current at this moment, even if
  // a password change is installed meanwhile.
  const auto config = console.config();
  if (!config) co_return error_response(kNotInitialized);
  bool ok = false;
  // An over-long password is never hashed. ok stays false, so the client gets the same
  // wrong_password answer as for any other wrong password.
  if (password->size() <= kMaxPasswordBytes) {
    std::string hash = config->file.password_hash;
    const auto checked = co_await check_password(console, std::move(*password), std::move(hash));
    if (!checked) {
      // The check itself broke, which says nothing about the password, so the attempt is given
      // back, under the window it was admitted in.
      console.limiter().forgive(key, admission.window);
      co_return error_response(kVerifyFailed);
    }
    ok = *checked;
  }
  if (!ok) {
    VLOG_WARN(kTarget, "runtime console: failed login");
    co_return error_response(kWrongPassword);
  }
  auto [token, csrf] = console.create_session();
  VLOG_INFO(kTarget, "runtime console: signed in");
  co_return with_cookie(ok_answer(), session_cookie(request.headers, token, kCookieLifetimeSecs));
}

// Takes the same write authorization as the password and public URL changes, and ends the sessions
// before it answers.
boost::asio::awaitable<ServerResponse> logout_handler(ContextPtr context, ServerRequest request) {
  if (context && context->stopping()) co_return shutting_down_response();
  const auto c = ctx(context);
  if (const auto* e = std::get_if<ApiError>(&c)) co_return error_response(*e);
  RuntimeConsole& console = *std::get<0>(c).first;
  const auto guard = authorize_write(console, request.headers);
  if (const auto* e = std::get_if<ApiError>(&guard)) co_return error_response(*e);
  console.end_presented_sessions(request.headers);
  auto r = ok_answer();
  // Both cookie names are expired, since the browser may hold either. Max-Age=0 makes it drop the
  // cookie, and Path has to match the one the cookie was set with. Each needs its own set-cookie
  // header, as they cannot be joined into one.
  r.headers.push_back(Header{"set-cookie", std::string(kSecureCookieName) +
                                               "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure"});
  r.headers.push_back(Header{"set-cookie", std::string(kCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"});
  co_return r;
}

// Sets the first password and signs the caller in with the same answer. Whether setup is still
// open, and whether the token is right, is decided in initialize, under its permit; this handler
// only settles which password to use.
boost::asio::awaitable<ServerResponse> setup_handler(ContextPtr context, ServerRequest request) {
  if (context && context->stopping()) co_return shutting_down_response();
  const auto c = ctx(context);
  if (const auto* e = std::get_if<ApiError>(&c)) co_return error_response(*e);
  RuntimeConsole& console = *std::get<0>(c).first;
  if (!same_origin(request.headers)) co_return error_response(ApiError{"cross_origin", 403});
  auto setup = read_setup(request.body);
  if (!setup) co_return error_response(kInvalidRequest);
  std::string password;
  bool generated = false;
  if (setup->generate) {
    // Sending a password together with generate is refused, so there is no question which of the
    // two was set.
    if (setup->password) co_return error_response(kInvalidRequest);
    password = generated_password();
    generated = true;
  } else {
    if (!setup->password) co_return error_response(kInvalidRequest);
    // Only a chosen password is judged by new_password_refusal; a generated one goes straight to
    // initialize.
    if (const auto refusal = new_password_refusal(*setup->password)) co_return error_response(ApiError{*refusal, 400});
    password = std::move(*setup->password);
  }
  // The answer needs the generated password after initialize took its copy.
  std::optional<std::string> shown;
  if (generated) shown = password;
  auto outcome = co_await console.initialize(std::move(password), std::move(setup->setup_token));
  if (const auto* failure = std::get_if<SetupFailure>(&outcome)) {
    // Failed leaves the switch for the general 500 below, which also catches a value outside the
    // enum.
    switch (*failure) {
      case SetupFailure::AlreadyInitialized:
        co_return error_response(ApiError{"already_initialized", 409});
      case SetupFailure::Locked:
        co_return error_response(ApiError{"setup_locked", 403});
      case SetupFailure::InvalidToken:
        co_return error_response(ApiError{"invalid_setup_token", 403});
      case SetupFailure::Failed:
        break;
    }
    co_return error_response(ApiError{"setup_failed", 500});
  }
  // The variant has two alternatives and the failure has returned above, so this get cannot throw.
  const SystemTime at = std::get<SystemTime>(outcome);
  VLOG_INFO(kTarget, "Runtime console password set at " + base::time::format_rfc3339_seconds(at));
  auto [token, csrf] = console.create_session();
  json::object o;
  o["initializedAt"] = base::time::format_rfc3339_fewest(at);
  if (shown) {
    // The key is present in both cases: the generated password, which the client has no other way
    // to learn, or null when the client chose it.
    o["password"] = *shown;
  } else {
    o["password"] = nullptr;
  }
  co_return with_cookie(json_answer(200, o), session_cookie(request.headers, token, kCookieLifetimeSecs));
}

// Replaces the password after the current one has been verified, then ends the other sessions.
// Everything from reading the config to installing the new one happens under the permit, so two
// changes cannot both build on the same old record.
boost::asio::awaitable<ServerResponse> password_handler(ContextPtr context, ServerRequest request) {
  if (context && context->stopping()) co_return shutting_down_response();
  const auto c = ctx(context);
  if (const auto* e = std::get_if<ApiError>(&c)) co_return error_response(*e);
  RuntimeConsole& console = *std::get<0>(c).first;
  const auto guard = authorize_write(console, request.headers);
  if (const auto* e = std::get_if<ApiError>(&guard)) co_return error_response(*e);
  // This refers into guard, which lives in the coroutine frame, so caller.id is still valid when
  // the other sessions are ended after the last co_await.
  const SessionInfo& caller = std::get<SessionInfo>(guard);
  const auto body = body_object(request.body, std::nullopt);
  auto current = body ? required_string(*body, "current") : std::nullopt;
  auto next = body ? required_string(*body, "next") : std::nullopt;
  if (!current || !next) co_return error_response(kInvalidRequest);
  // The new password is judged before the limiter is asked, so a refused one, for instance too
  // short, does not use up an attempt.
  if (const auto refusal = new_password_refusal(*next)) co_return error_response(ApiError{*refusal, 400});
  const std::string key = client_key(*context, request);
  const auto admission = co_await runtime_credentials::admit_slowed(console.limiter(), key);
  if (!admission.allowed) co_return error_response(kRateLimited);

  SystemTime changed_at;
  {
    // The console file's one writer, from the copy to the install.
    auto permit = co_await console.init_permit().acquire();
    // Read only once the permit is held: if another change finished while this one waited, current
    // is checked against the new hash, not the old one.
    const auto config = console.config();
    if (!config) co_return error_response(kNotInitialized);
    // Answered without hashing, in the same words as a password that does not match.
    if (current->size() > kMaxPasswordBytes) co_return error_response(kWrongPassword);
    std::string stored = config->file.password_hash;
    const auto verified = co_await check_password(console, std::move(*current), std::move(stored));
    if (!verified) {
      console.limiter().forgive(key, admission.window);
      co_return error_response(kVerifyFailed);
    }
    if (!*verified) co_return error_response(kWrongPassword);
    std::string hash;
    std::optional<std::string> hash_error;
    try {
      hash = co_await hash_blocking(std::move(*next), console.blocking());
    } catch (const std::exception& e) {
      hash_error = e.what();
    }
    if (hash_error) {
      VLOG_ERROR(kTarget, "runtime console: could not hash the new password", kv("error", *hash_error));
      co_return error_response(ApiError{"hash_failed", 500});
    }
    // Taken once, so the file, the log line and the answer name the same moment.
    changed_at = console.clock().now_system();
    // Starting from a copy of the whole record carries the public URL and the first setup time
    // over into the new file.
    Config updated = *config;
    updated.file.password_hash = std::move(hash);
    updated.file.password_changed_at = changed_at;
    // A console opened from the deployment password has no setup time, so its first password
    // change supplies one.
    if (!updated.file.initialized_at) updated.file.initialized_at = changed_at;
    std::optional<std::string> error;
    try {
      // The file is written before the memory is updated. If the write fails the handler returns
      // without install, and the old password stays in force. Once written, the file is what open
      // reads first at the next start, ahead of the deployment password.
      co_await console.write_async(updated.file);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) {
      VLOG_ERROR(kTarget, "runtime console: could not write console.json", kv("error", *error));
      co_return error_response(kWriteFailed);
    }
    console.install(std::move(updated));
  }
  // Runs only after the new password is installed. The session that made the change is spared, so
  // the user stays signed in.
  console.end_other_sessions(caller.id);
  VLOG_INFO(kTarget, "Runtime console password changed at " + base::time::format_rfc3339_seconds(changed_at));
  json::object o;
  o["passwordChangedAt"] = base::time::format_rfc3339_fewest(changed_at);
  co_return json_answer(200, o);
}

// Stores or clears the configured public URL and answers with the URL now in effect, which may
// come from another source.
boost::asio::awaitable<ServerResponse> public_url_handler(ContextPtr context, ServerRequest request) {
  if (context && context->stopping()) co_return shutting_down_response();
  const auto c = ctx(context);
  if (const auto* e = std::get_if<ApiError>(&c)) co_return error_response(*e);
  RuntimeConsole& console = *std::get<0>(c).first;
  const auto guard = authorize_write(console, request.headers);
  if (const auto* e = std::get_if<ApiError>(&guard)) co_return error_response(*e);
  const auto body = body_object(request.body, std::vector<std::string>{"url"});
  if (!body) co_return error_response(kInvalidRequest);
  bool bad = false;
  const auto given = optional_string(*body, "url", bad);
  if (bad) co_return error_response(kInvalidRequest);
  std::optional<std::string> setting;
  // An absent key, null and a blank string all leave setting empty, which clears the stored URL.
  // Any other string has to normalize or the request is refused.
  if (given && !base::text::trim(*given).empty()) {
    setting = normalize_public_url(*given);
    if (!setting) co_return error_response(ApiError{"invalid_url", 400});
  }
  {
    auto permit = co_await console.init_permit().acquire();
    // The copy is taken under the permit, so a password change that just finished is not
    // overwritten with an older hash.
    auto config = console.config();
    if (!config) co_return error_response(kNotInitialized);
    // An empty setting makes write_console_file leave the publicUrl key out altogether.
    config->file.public_url = std::move(setting);
    std::optional<std::string> error;
    try {
      co_await console.write_async(config->file);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) {
      VLOG_ERROR(kTarget, "runtime console: could not write console.json", kv("error", *error));
      co_return error_response(kWriteFailed);
    }
    // As in the password change, memory follows the file: a failed write has returned before this.
    console.install(std::move(*config));
  }
  // Asked after install, so clearing the setting reports what takes over, from the environment or
  // from this request's host.
  auto [url, source] = console.public_url(request.headers);
  json::object o;
  if (url) {
    o["publicUrl"] = *url;
  } else {
    // No URL is known when nothing usable is configured and the request yields no host.
    o["publicUrl"] = nullptr;
  }
  o["publicUrlSource"] = source;
  co_return json_answer(200, o);
}

}  // namespace velmar::gateway::adapters::runtime_console
