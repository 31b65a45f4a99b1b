// GET "/_velmar/console/tools": the operator's tools job, its output passed
// to the page.
#include <boost/json.hpp>

#include "base/crypto/random.hpp"
#include "base/json/strict.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "gateway/src/adapters/runtime_console/routes.hpp"
#include "gateway/src/adapters/runtime_console_ui/console_ui.hpp"

namespace velmar::gateway::adapters::runtime_console_ui {

namespace json = boost::json;
using runtime_console::ApiError;
using runtime_console::error_response;

namespace {

// Goes into the job request as timeoutMs, so one run is asked to end within 60 s.
constexpr std::int64_t kToolsTimeoutMs = 60000;

}  // namespace

// A value that is blank after trimming counts as unset and gives "tools". Any other value is
// returned as it stands, spaces included, and has to equal a configured job name exactly.
std::string tools_job() {
  auto v = base::text::env_var("VELMAR_RUNTIME_TOOLS_JOB");
  if (!v || base::text::trim(*v).empty()) return "tools";
  return std::move(*v);
}

// The session check comes before the job lookup, so a caller who is not signed in gets 401 and
// does not learn whether the job is configured.
boost::asio::awaitable<ServerResponse> tools(ContextPtr context, ServerRequest request) {
  if (context && context->stopping()) co_return runtime_console::shutting_down_response();
  const auto c = runtime_console::ctx(context);
  if (const auto* e = std::get_if<ApiError>(&c)) co_return error_response(*e);
  if (!context->console->session(request.headers)) co_return error_response(ApiError{"login_required", 401});
  // A copy of its own, because run() below is handed it by move; parse_request has to read it
  // before that.
  runtime_job::RuntimeJobs jobs = context->jobs;
  const std::string name = tools_job();
  if (!jobs.jobs.contains(name)) co_return error_response(ApiError{"tools_unsupported", 404});
  const ApiError failed{"tools_failed", 502};
  json::object params;
  params["jobId"] = base::crypto::random_hex(16);
  params["job"] = name;
  params["timeoutMs"] = kToolsTimeoutMs;
  const json::value value(std::move(params));
  // The request was built here and not by the caller, so a rejection is answered with 500 instead
  // of a client error.
  auto parsed = runtime_job::parse_request(&value, jobs);
  auto* job = std::get_if<runtime_job::JobRequest>(&parsed);
  if (!job) co_return error_response(ApiError{"tools_failed", 500});
  // Built ahead of the call: the job is moved from there, and the order in which arguments are
  // evaluated is not fixed.
  std::string owner = "console:" + job->job_id;
  auto outcome = co_await runtime_job::run(std::move(jobs), std::move(*job), std::move(owner), *context->job_registry);
  const auto* result = std::get_if<json::object>(&outcome);
  if (!result) co_return error_response(failed);
  const auto* code = result->if_contains("exitCode");
  const auto* out = result->if_contains("stdout");
  // Boost.JSON keeps signed and unsigned integers as different kinds, so both are tested for 0. A
  // missing code or one of another kind counts as failure.
  const bool exited_zero = code && ((code->is_int64() && code->get_int64() == 0) ||
                                    (code->is_uint64() && code->get_uint64() == 0));
  if (!exited_zero || !out || !out->is_string()) co_return error_response(failed);
  json::value document;
  try {
    document = base::json::parse_strict(std::string_view(out->get_string()));
  } catch (const base::Error&) {
    co_return error_response(failed);
  }
  co_return ServerResponse::json(200, base::json::serialize(document));
}

}  // namespace velmar::gateway::adapters::runtime_console_ui
