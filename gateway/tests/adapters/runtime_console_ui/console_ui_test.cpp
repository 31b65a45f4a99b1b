#include "gateway/src/adapters/runtime_console_ui/console_ui.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/http/client.hpp"
#include "base/json/write.hpp"
#include "base/net/address.hpp"
#include "core/src/acp/protocol.hpp"
#include "gateway/src/adapters/runtime_console_ui/assets.hpp"
#include "gateway/tests/adapters/runtime_console/console_support.hpp"
#include "test/support/env.hpp"
#include "test/support/eventually.hpp"

namespace velmar::gateway::adapters::runtime_console_ui {
namespace {

using namespace std::chrono_literals;
using runtime_console::testing::ConsoleFixture;
using runtime_console::testing::error_of;
namespace json = boost::json;

const std::filesystem::path kStandins =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path() / "test" /
    "standins";

std::string notification(std::string_view attempt, std::string_view frame) {
  return R"({"jsonrpc":"2.0","method":"_velmar/runtime/login/frame","params":{"attemptId":")" + std::string(attempt) +
         R"(","frame":)" + std::string(frame) + "}}";
}

TEST(SigninFrames, RecordedFramesKeepOnlyTheirStringFields) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"device","verificationUri":"https://v","userCode":"AB","interval":5})",
       R"({"type":"device","userCode":"AB","verificationUri":"https://v"})"},
      {R"({"type":"authorize","url":42})", R"({"type":"authorize"})"},
      {R"("just a string")", "{}"},
      {"{}", "{}"},
      {R"({"reason":"r","message":"m","extra":"x"})", R"({"message":"m","reason":"r"})"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base::json::to_sorted_json(recorded_frame(json::parse(in))), out) << in;
  }
}

TEST(SigninFrames, TheSlotRecordsThirtyTwoFramesAndTheResultOfItsOwnAttempt) {
  SigninSlot slot;
  auto rx = slot.subscribe();
  slot.replace("a1");
  EXPECT_TRUE(rx.has_changed());
  (void)rx.get();
  slot.record_frame("a1", "not json");
  EXPECT_FALSE(rx.has_changed()) << "text that is not JSON changes nothing";
  slot.record_frame("other", notification("other", R"({"type":"error"})"));
  EXPECT_TRUE(rx.has_changed()) << "bumped even for another attempt";
  slot.record_frame("a1", R"({"params":{}})");  // a missing frame counts as null
  for (int i = 0; i < 40; ++i) slot.record_frame("a1", notification("a1", R"({"type":"error","message":"m"})"));
  auto s = slot.snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames.size(), 32u);
  EXPECT_EQ(json::serialize(s->frames[0]), "{}");
  EXPECT_FALSE(s->result);
  EXPECT_EQ(slot.next("a1", 31).kind, SigninSlot::Next::Kind::Frame);
  EXPECT_EQ(slot.next("a1", 32).kind, SigninSlot::Next::Kind::Wait);
  EXPECT_EQ(slot.next("other", 0).kind, SigninSlot::Next::Kind::End);

  const std::pair<const char*, bool> exits[] = {
      {R"({"type":"exited","exitCode":0})", true},     {R"({"type":"exited","exitCode":0.0})", false},
      {R"({"type":"exited","exitCode":"0"})", false},  {R"({"type":"exited","exitCode":null})", false},
      {R"({"type":"exited"})", false},                 {R"({"type":"exited","exitCode":1})", false},
  };
  for (const auto& [frame, ok] : exits) {
    slot.record_frame("a1", notification("a1", frame));
    const auto next = slot.next("a1", 32);
    EXPECT_EQ(next.kind, SigninSlot::Next::Kind::Result) << frame;
    EXPECT_EQ(next.data, ok ? R"({"ok":true})" : R"({"ok":false})") << frame;
  }
  EXPECT_EQ(slot.snapshot()->frames.size(), 32u) << "the final frame is not recorded";
}

// The console routers of this module on a real server, with their own
// sign-in slot and runtime sign-in.
struct Ui {
  ConsoleFixture f;
  SigninSlot slot;
  runtime_login::SignIns sign_ins;
  runtime_job::JobRegistry jobs;
  std::unique_ptr<base::http::Server> server;
  std::unique_ptr<base::http::Client> client;
  std::string token, csrf;

  explicit Ui(UiTimings timings = {}) {
    std::tie(token, csrf) = f.signed_in();
    f.context->sign_ins = &sign_ins;
    f.context->job_registry = &jobs;
    auto router = routes(f.context, slot, timings);
    mount_root_page(router);
    server = std::make_unique<base::http::Server>(f.rt.executor(), std::move(router));
    f.rt.block_on(server->bind(base::net::parse_listen_address("127.0.0.1:0")));
    server->start();
    client = std::make_unique<base::http::Client>(f.rt.executor());
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  base::http::Response send(std::string method, std::string path, std::string body = {}, bool signed_in = true,
                            bool with_csrf = true) {
    base::http::Request req;
    req.method = std::move(method);
    req.url = origin() + path;
    req.body = std::move(body);
    req.headers = {{"origin", origin()}};
    if (signed_in) req.headers.push_back({"cookie", "tarkel_console=" + token});
    if (with_csrf) req.headers.push_back({"x-csrf-token", csrf});
    req.timeout = 60s;
    return f.rt.block_on(client->fetch(std::move(req)));
  }
  std::string start(const std::string& mode) {
    f.context->login_command = runtime_login::LoginCommand{(kStandins / "signin.sh").string(), {mode}};
    const auto r = send("POST", "/_velmar/console/signin/start");
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(json::parse(r.body).at("attemptId").as_string());
  }
  bool wait_for_result(const std::string& attempt) {
    return test::eventually(
        [&] {
          const auto s = slot.snapshot();
          return s && s->attempt_id == attempt && s->result;
        },
        30s);
  }
};

TEST(ConsoleSignin, AFinishedAttemptsStreamReplaysItsFramesThenTheResult) {
  Ui ui;
  const auto attempt = ui.start("authorize");
  EXPECT_EQ(attempt.size(), 32u);
  auto r = ui.send("POST", "/_velmar/console/signin/input", R"({"attemptId":")" + attempt + R"(","text":"  the-code  "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"delivered":true})");
  ASSERT_TRUE(ui.wait_for_result(attempt));
  r = ui.send("GET", "/_velmar/console/signin/events?attemptId=" + attempt, {}, true, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  EXPECT_EQ(r.body,
            "event: frame\ndata: {\"type\":\"authorize\",\"url\":\"https://signin.example.test/authorize?state=1\"}\n\n"
            "event: frame\ndata: {\"message\":\"got the-code\",\"type\":\"authenticated\"}\n\n"
            "event: result\ndata: {\"ok\":true}\n\n");
}

TEST(ConsoleSignin, StartInputCancelAndEventsRefusals) {
  Ui ui;
  ui.f.context->login_command.reset();
  auto r = ui.send("POST", "/_velmar/console/signin/start");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"signin_unsupported"})");
  EXPECT_FALSE(ui.slot.snapshot()) << "the slot is unchanged";
  EXPECT_EQ(ui.send("POST", "/_velmar/console/signin/start", {}, true, false).body, R"({"error":"csrf"})");
  EXPECT_EQ(ui.send("POST", "/_velmar/console/signin/start", {}, false).body, R"({"error":"login_required"})");

  ui.f.context->login_command = runtime_login::LoginCommand{"/nonexistent/signin", {}};
  r = ui.send("POST", "/_velmar/console/signin/start");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"signin_failed"})");
  ASSERT_TRUE(ui.slot.snapshot());
  EXPECT_EQ(json::serialize(*ui.slot.snapshot()->result), R"({"ok":false})");

  const auto attempt = ui.start("wait");
  const struct {
    std::string body;
    int status;
    std::string answer;
  } inputs[] = {
      {"junk", 400, R"({"error":"invalid_request"})"},
      {R"({"attemptId":"x"})", 400, R"({"error":"invalid_request"})"},
      {R"({"attemptId":"x","text":"t","text":"t"})", 400, R"({"error":"invalid_request"})"},
      {R"({"attemptId":"other","text":"code"})", 404, R"({"error":"not_running"})"},
      {R"({"attemptId":")" + attempt + R"(","text":"   "})", 400, R"({"error":"invalid_input"})"},
  };
  for (const auto& c : inputs) {
    r = ui.send("POST", "/_velmar/console/signin/input", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  r = ui.send("POST", "/_velmar/console/signin/input", std::string(16385, ' '));
  EXPECT_EQ(r.status, 413);
  r = ui.send("GET", "/_velmar/console/signin/events");
  EXPECT_EQ(r.status, 400);
  r = ui.send("GET", "/_velmar/console/signin/events?attemptId=other");
  EXPECT_EQ(r.body, R"({"error":"not_found"})");
  r = ui.send("GET", "/_velmar/console/signin/events?attemptId=" + attempt, {}, false);
  EXPECT_EQ(r.body, R"({"error":"login_required"})");

  r = ui.send("POST", "/_velmar/console/signin/cancel", R"({"attemptId":"other"})");
  EXPECT_EQ(r.body, R"({"cancelled":false})");
  r = ui.send("POST", "/_velmar/console/signin/cancel", R"({"attemptId":")" + attempt + R"("})");
  EXPECT_EQ(r.body, R"({"cancelled":true})");
  ASSERT_TRUE(ui.wait_for_result(attempt)) << "the final frame still arrives";
  EXPECT_EQ(json::serialize(*ui.slot.snapshot()->result), R"({"ok":false})");
  r = ui.send("POST", "/_velmar/console/signin/cancel", R"({"attemptId":")" + attempt + R"("})");
  EXPECT_EQ(r.body, R"({"cancelled":false})") << "its command has already ended";
}

TEST(ConsoleSignin, StreamsEndWhenAnotherAttemptStartsOrTheSessionEndsAndKeepAlive) {
  Ui ui;
  const auto first = ui.start("wait");
  // An open stream with nothing to send sleeps on the console's clock until
  // its keep-alive falls due: that sleep is how the threads below see it.
  const auto sleepers = ui.f.clock.pending();
  const auto stream_waits = [&] { return test::eventually([&] { return ui.f.clock.pending() > sleepers; }); };
  // The superseding request goes through its own runtime: one runtime runs
  // one block_on at a time, and the stream below holds the fixture's.
  std::thread superseder([&] {
    EXPECT_TRUE(stream_waits()) << "the stream never opened";
    ui.f.clock.advance(15s);  // a quiet stream's keep-alive falls due
    // Woken, it writes the comment and sleeps again.
    EXPECT_TRUE(stream_waits()) << "the stream did not go back to its wait";
    base::async::Runtime rt{1};
    base::http::Client client(rt.executor());
    base::http::Request req;
    req.method = "POST";
    req.url = ui.origin() + "/_velmar/console/signin/start";
    req.headers = {{"origin", ui.origin()}, {"cookie", "tarkel_console=" + ui.token}, {"x-csrf-token", ui.csrf}};
    req.timeout = 60s;
    EXPECT_EQ(rt.block_on(client.fetch(std::move(req))).status, 200);
  });
  auto r = ui.send("GET", "/_velmar/console/signin/events?attemptId=" + first, {}, true, false);
  superseder.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(":\n"), std::string::npos) << "a keep-alive comment while nothing happened: " << r.body;
  EXPECT_EQ(r.body.find("event: result"), std::string::npos) << "no result for a superseded attempt";
  r = ui.send("GET", "/_velmar/console/signin/events?attemptId=" + first, {}, true, false);
  EXPECT_EQ(r.body, R"({"error":"not_found"})");

  const auto second = ui.slot.snapshot()->attempt_id;
  std::thread logout([&] {
    EXPECT_TRUE(stream_waits()) << "the second stream never opened";
    ui.f.console->end_presented_sessions(ConsoleFixture::browser(ui.token));
  });
  r = ui.send("GET", "/_velmar/console/signin/events?attemptId=" + second, {}, true, false);
  logout.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("event: result"), std::string::npos);
  // What the test started ends: the second command is stopped and its final
  // frame, relayed, ends the relay.
  ui.sign_ins.cancel(std::nullopt);
  EXPECT_TRUE(ui.wait_for_result(second));
}

TEST(ConsoleTools, TheToolsJobsOutputIsPassedOn) {
  Ui ui;
  const auto tools = kStandins / "tools.sh";
  ui.f.context->jobs.jobs["tools"] = runtime_login::LoginCommand{tools.string(), {"list"}};
  ui.f.context->jobs.jobs["exit1"] = runtime_login::LoginCommand{tools.string(), {"exit1"}};
  ui.f.context->jobs.jobs["number"] = runtime_login::LoginCommand{tools.string(), {"number"}};
  ui.f.context->jobs.jobs["slow"] = runtime_login::LoginCommand{tools.string(), {"slow"}};
  ui.f.context->jobs.jobs[" padded "] = runtime_login::LoginCommand{tools.string(), {"list"}};
  ui.f.context->jobs.max_timeout = 300ms;
  struct Case {
    std::optional<std::string> setting;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt, 200, R"({"tools":[{"name":"git","installed":true,"description":"Version control"}]})"},
      {"   ", 200, R"({"tools":[{"name":"git","installed":true,"description":"Version control"}]})"},
      {"exit1", 502, R"({"error":"tools_failed"})"},
      {"number", 200, "42"},
      {"slow", 502, R"({"error":"tools_failed"})"},
      {"missing", 404, R"({"error":"tools_unsupported"})"},
      {" padded", 404, R"({"error":"tools_unsupported"})"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv e("VELMAR_RUNTIME_TOOLS_JOB", c.setting);
    const auto r = ui.send("GET", "/_velmar/console/tools", {}, true, false);
    EXPECT_EQ(r.status, c.status) << c.setting.value_or("unset");
    EXPECT_EQ(r.body, c.body) << c.setting.value_or("unset");
    EXPECT_FALSE(r.header("x-frame-options")) << "JSON answers carry only their content type";
  }
  EXPECT_EQ(ui.send("GET", "/_velmar/console/tools", {}, false).body, R"({"error":"login_required"})");
  EXPECT_EQ(ui.jobs.size(), 0u);
}

// The page shows a sentence for each refusal of a new password and for a
// password that could not be checked, not "Request failed (400)".
TEST(ConsolePage, TheScriptHasATextForEachPasswordRefusal) {
  const std::string_view script(assets::kConsoleJs, assets::kConsoleJsSize);
  for (const char* code : {"password_too_short", "password_blank", "password_too_long", "verify_failed"}) {
    EXPECT_NE(script.find(std::string("    ") + code + ": \""), std::string_view::npos) << "no text for " << code;
  }
}

TEST(ConsolePage, TheRootPageAndAssetsCarryTheSecurityHeaders) {
  test::ScopedEnv label("VELMAR_RUNTIME_LABEL", std::nullopt);
  test::ScopedEnv version("VELMAR_RUNTIME_VERSION", std::nullopt);
  const auto page = root_page();
  EXPECT_NE(page.find("<dl class=\"facts\"><dt>ACP</dt><dd>enabled</dd></dl>"), std::string::npos);
  EXPECT_EQ(page.find("{{status_rows}}"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << "no inline script";
  EXPECT_EQ(page.find("<style"), std::string::npos) << "no inline style";
  EXPECT_EQ(page.find("style=\""), std::string::npos);
  EXPECT_LT(page_template().size() + console_js().size() + console_css().size(), 64u * 1024u);

  Ui ui;
  for (const auto& [path, type] : {std::pair<std::string, std::string>{"/", "text/html; charset=utf-8"},
                                   {"/_velmar/console/assets/console.js", "text/javascript; charset=utf-8"},
                                   {"/_velmar/console/assets/console.css", "text/css; charset=utf-8"}}) {
    const auto r = ui.send("GET", path, {}, false, false);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), type);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_FALSE(r.header("expires"));
    EXPECT_FALSE(r.body.empty());
  }
  auto stopping = std::make_shared<std::atomic<bool>>(true);
  ui.f.context->shutting_down = [stopping] { return stopping->load(); };
  EXPECT_EQ(ui.send("GET", "/_velmar/console/assets/console.js").status, 503);
  EXPECT_EQ(ui.send("POST", "/_velmar/console/signin/start").body, "shutting down");
  EXPECT_EQ(ui.send("GET", "/").status, 200) << "the page keeps answering";
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_console_ui
