// The client operations on a session's waits: each operation in each state
// of the store, the caps at and one over their limits, and the expiry.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/time/clock.hpp"
#include "gateway/src/adapters/session_requests/session_requests.hpp"

namespace velmar::gateway::adapters {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using session_requests::SessionRequests;

// A fixed start, so that `resolvedAt` can be predicted: a resolve after "@advance 5" must carry
// this value plus 5.
constexpr std::uint64_t kStartMs = 1'700'000'000'000;
// The session that run() uses for every step; the tests on caps name their own where they need
// several.
constexpr std::string_view kSession = "acp_s";

// One step of a row: an operation and its answer (JSON of the result, or
// "!" and the error text), or a directive: "@advance <ms>", "@cancel",
// "@open", "@pending <count>".
struct Step {
  std::string call;
  // Left empty for directives, since run() reads it only for operations.
  std::string expected;
};

// The steps of a row share one store and one clock, so each builds on what the ones before it
// left.
struct Row {
  const char* fault;
  std::vector<Step> steps;
};

struct RequestsTable : ::testing::Test {
  base::time::ManualClock clock;
  std::unique_ptr<SessionRequests> store;

  // The tests on caps never call reset() themselves; they rely on the constructor for their store.
  RequestsTable() { reset(); }
  // A fresh store, at the start time.
  void reset() {
    // The steps move the clock forward, so it is set back for each row; otherwise the expected
    // `resolvedAt` values would be off.
    clock.set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(kStartMs)));
    store = std::make_unique<SessionRequests>(clock);
  }

  // The store answers with either an error text or a result object. Folding both into one string
  // lets a table hold them in one column; the "!" cannot be mistaken for a result, as a serialised
  // object begins with a brace.
  std::string answer(std::string_view session, const json::object& params) {
    auto got = store->handle(session, params);
    if (auto* text = std::get_if<std::string>(&got)) return "!" + *text;
    return json::serialize(std::get<json::object>(got));
  }

  void run(const Row& row) {
    SCOPED_TRACE(row.fault);
    for (const auto& step : row.steps) {
      if (step.call.starts_with("@advance ")) {
        // "@advance " is nine characters long with its space, hence the offset; "@pending " has
        // the same length.
        clock.advance(std::chrono::milliseconds(std::stoull(step.call.substr(9))));
      } else if (step.call == "@cancel") {
        store->cancel_pending(kSession);
      } else if (step.call == "@open") {
        store->open(kSession);
      } else if (step.call.starts_with("@pending ")) {
        // Counts undecided waits only: after a resolve of "w" with "x" still open the row expects
        // 1.
        EXPECT_EQ(store->pending(kSession).size(), std::stoull(step.call.substr(9)));
      } else {
        // Whatever is not a directive must be a JSON object; a misspelt directive ends up here and
        // throws in the parser.
        const auto given = json::parse(step.call).as_object();
        const auto got = answer(kSession, given);
        // If either side is an error, the raw strings are compared. An unexpected error then shows
        // its text in the failure and does not reach the JSON parser.
        if (step.expected.starts_with("!") || got.starts_with("!")) {
          EXPECT_EQ(got, step.expected) << step.call;
        } else {
          // Both sides are parsed, so the expected text need not follow the store's order of
          // members.
          EXPECT_EQ(json::parse(got), json::parse(step.expected)) << step.call;
        }
      }
    }
  }
};

// The registration of wait `id` of user "u" with kind "plan" and `extra` members.
std::string reg(std::string_view id, std::string_view extra = "") {
  // Both ids appear twice, in the parameters and inside `wait`, because a registration is refused
  // when they disagree. `extra` must begin with a comma, as it is pasted after the last member.
  return std::string(R"({"operation":"register","userId":"u","waitId":")") + std::string(id) +
         R"(","wait":{"kind":"plan","userId":"u","waitId":")" + std::string(id) + "\"" + std::string(extra) + "}}";
}
// Takes its own `extra`, since a repeated registration answers with the wait stored first: after
// note "first", registering with "second" still returns "first".
std::string reg_ok(std::string_view id, std::string_view extra = "") {
  return std::string(R"({"wait":{"kind":"plan","userId":"u","waitId":")") + std::string(id) + "\"" +
         std::string(extra) + "}}";
}
// Carries no decision, so with "resolve" it also serves to test a missing one.
std::string op(std::string_view operation, std::string_view id, std::string_view user = "u") {
  return std::string(R"({"operation":")") + std::string(operation) + R"(","userId":")" + std::string(user) +
         R"(","waitId":")" + std::string(id) + "\"}";
}
// The answer to a read when the wait does not exist, has expired or belongs to another user; the
// three look the same to the client.
const std::string kNothing = R"({"wait":null,"decision":null})";
// Wait "w" present and undecided, used to show that a refused or foreign operation left it
// untouched.
const std::string kKept = R"({"decision":null,"wait":{"kind":"plan","userId":"u","waitId":"w"}})";

// The rows fix the order of checks: the operation must be text, then userId, then waitId, then the
// operation's name. A session without waits is answered before waitId is looked at, so
// {"operation":"nope","userId":"u"} gives "Unknown request operation" there but "Invalid waitId"
// once a wait exists. The wait is also looked up before the decision: resolving an unknown id with
// "yes" answers {"resolved":false}, while on an open wait it is "Invalid decision".
TEST_F(RequestsTable, EachOperationAnswersItsStateAsTheTableSays) {
  // One over the limit, paired with the 128 below that must still pass.
  const std::string long_id(129, 'x');
  const std::string max_id(128, 'x');
  // Expiry counts from the first registration: 1000 ms, a repeat, then 21599000 ms make 21600000,
  // six hours, and the wait is gone. Identity covers `ref` and `sessionId`, with null equal to
  // absent, but not `note`. On a resolve the store's own `kind` and `resolvedAt` win: "other" and
  // 1 become "plan" and the clock's time. A cancel decides open waits as rejected, keeps a
  // client's decision, and refuses registrations, even of a known id, until the session is opened
  // again.
  const std::vector<Row> rows = {
      {"operation not read as text",
       {{R"({"userId":"u"})", "!Missing operation"}, {R"({"operation":7,"userId":"u"})", "!Missing operation"}}},
      {"userId bounds not checked first",
       {{R"({"operation":"list"})", "!Invalid userId"},
        {R"({"operation":"list","userId":""})", "!Invalid userId"},
        {R"({"operation":"list","userId":")" + long_id + "\"}", "!Invalid userId"},
        {R"({"operation":"nope","userId":5})", "!Invalid userId"},
        {R"({"operation":"list","userId":")" + max_id + "\"}", R"({"waits":[]})"}}},
      {"waitId checked before a session without waits is answered",
       {{R"({"operation":"read","userId":"u"})", kNothing},
        {R"({"operation":"resolve","userId":"u"})", R"({"resolved":false})"},
        {R"({"operation":"expire","userId":"u"})", R"({"ok":true})"},
        {R"({"operation":"list","userId":"u"})", R"({"waits":[]})"},
        {R"({"operation":"nope","userId":"u"})", "!Unknown request operation"}}},
      {"waitId not checked on a session with waits",
       {{reg("w"), reg_ok("w")},
        {R"({"operation":"nope","userId":"u"})", "!Invalid waitId"},
        {R"({"operation":"read","userId":"u","waitId":")" + long_id + "\"}", "!Invalid waitId"},
        {R"({"operation":"expire","userId":"u","waitId":""})", "!Invalid waitId"},
        {op("nope", "w"), "!Unknown request operation"},
        {op("read", "w"), kKept}}},
      {"a wait descriptor that does not match its parameters is stored",
       {{R"({"operation":"register","userId":"u","waitId":"w"})", "!Invalid blocking request"},
        {R"({"operation":"register","userId":"u","waitId":"w","wait":[]})", "!Invalid blocking request"},
        {R"({"operation":"register","userId":"u","waitId":"w","wait":{"kind":"plan","userId":"v","waitId":"w"}})",
         "!Invalid blocking request"},
        {R"({"operation":"register","userId":"u","waitId":"w","wait":{"kind":"plan","userId":"u","waitId":"x"}})",
         "!Invalid blocking request"},
        {R"({"operation":"register","userId":"u","waitId":"w","wait":{"kind":"question","userId":"u","waitId":"w"}})",
         "!Invalid blocking request"},
        {R"({"operation":"register","userId":"u","waitId":"w","wait":{"userId":"u","waitId":"w"}})",
         "!Invalid blocking request"},
        {op("read", "w"), kNothing}}},
      {"each of the five kinds not accepted",
       {{R"({"operation":"register","userId":"u","waitId":"a","wait":{"kind":"client-tool","userId":"u","waitId":"a"}})",
         R"({"wait":{"kind":"client-tool","userId":"u","waitId":"a"}})"},
        {R"({"operation":"register","userId":"u","waitId":"b","wait":{"kind":"permission-grant","userId":"u","waitId":"b"}})",
         R"({"wait":{"kind":"permission-grant","userId":"u","waitId":"b"}})"},
        {R"({"operation":"register","userId":"u","waitId":"c","wait":{"kind":"agent-permission","userId":"u","waitId":"c"}})",
         R"({"wait":{"kind":"agent-permission","userId":"u","waitId":"c"}})"},
        {R"({"operation":"register","userId":"u","waitId":"d","wait":{"kind":"authorization-rule","userId":"u","waitId":"d"}})",
         R"({"wait":{"kind":"authorization-rule","userId":"u","waitId":"d"}})"},
        {reg("e"), reg_ok("e")}}},
      {"a second registration compared on more than its identity, or renewing the expiry",
       {{reg("w", R"(,"ref":{"a":1},"note":"first")"), reg_ok("w", R"(,"ref":{"a":1},"note":"first")")},
        {"@advance 1000", ""},
        {reg("w", R"(,"ref":{"a":1},"note":"second")"), reg_ok("w", R"(,"ref":{"a":1},"note":"first")")},
        {reg("w", R"(,"ref":{"a":2})"), "!Request identity conflict"},
        {reg("w", R"(,"ref":{"a":1},"sessionId":"x")"), "!Request identity conflict"},
        {"@advance 21599000", ""},
        {op("read", "w"), kNothing}}},
      {"an absent member not equal to null in the identity",
       {{reg("w"), reg_ok("w")},
        {reg("w", R"(,"ref":null,"sessionId":null)"), reg_ok("w")},
        {reg("w", R"(,"ref":0)"), "!Request identity conflict"}}},
      {"another user's waits listed, read, resolved or expired",
       {{reg("w"), reg_ok("w")},
        {R"({"operation":"list","userId":"v"})", R"({"waits":[]})"},
        {op("read", "w", "v"), kNothing},
        {op("resolve", "w", "v"), R"({"resolved":false})"},  // no decision given: not looked at
        {op("expire", "w", "v"), R"({"ok":true})"},
        {op("read", "w"), kKept}}},
      {"a resolve that keeps the client's kind, a second resolve, a decided wait listed",
       {{reg("w"), reg_ok("w")},
        {reg("x"), reg_ok("x")},
        {"@advance 5", ""},
        {R"({"operation":"resolve","userId":"u","waitId":"w","decision":{"kind":"other","resolvedAt":1,"ok":true}})",
         R"({"resolved":true})"},
        {R"({"operation":"resolve","userId":"u","waitId":"w","decision":{"ok":false}})", R"({"resolved":false})"},
        {op("read", "w"), R"({"wait":{"kind":"plan","userId":"u","waitId":"w"},"decision":{"kind":"plan","resolvedAt":)" +
                              std::to_string(kStartMs + 5) + R"(,"ok":true}})"},
        {R"({"operation":"list","userId":"u"})", R"({"waits":[{"kind":"plan","userId":"u","waitId":"x"}]})"},
        {"@pending 1", ""}}},
      {"a decision that is not an object stored",
       {{reg("w"), reg_ok("w")},
        {R"({"operation":"resolve","userId":"u","waitId":"w","decision":"yes"})", "!Invalid decision"},
        {op("resolve", "w"), "!Invalid decision"},
        {op("read", "w"), kKept},
        {R"({"operation":"resolve","userId":"u","waitId":"none","decision":"yes"})", R"({"resolved":false})"}}},
      {"expire leaving the wait, or a gone wait still read",
       {{reg("w"), reg_ok("w")},
        {op("expire", "w"), R"({"ok":true})"},
        {op("read", "w"), kNothing},
        {op("expire", "w"), R"({"ok":true})"}}},
      {"a wait kept past its six hours, or dropped a millisecond early",
       {{reg("w"), reg_ok("w")},
        {"@advance 21599999", ""},
        {R"({"operation":"list","userId":"u"})", R"({"waits":[{"kind":"plan","userId":"u","waitId":"w"}]})"},
        {op("read", "w"), kKept},
        {"@advance 1", ""},
        {op("read", "w"), kNothing},
        {reg("w", R"(,"ref":1)"), reg_ok("w", R"(,"ref":1)")}}},
      {"a closed session registering, or a cancel that overwrites a client decision",
       {{reg("w"), reg_ok("w")},
        {reg("x"), reg_ok("x")},
        {R"({"operation":"resolve","userId":"u","waitId":"w","decision":{"ok":true}})", R"({"resolved":true})"},
        {"@cancel", ""},
        {reg("y"), "!Runtime request owner was cancelled"},
        {reg("w"), "!Runtime request owner was cancelled"},
        {op("read", "w"), R"({"wait":{"kind":"plan","userId":"u","waitId":"w"},"decision":{"kind":"plan","resolvedAt":)" +
                              std::to_string(kStartMs) + R"(,"ok":true}})"},
        {op("read", "x"), R"({"wait":{"kind":"plan","userId":"u","waitId":"x"},"decision":{"kind":"plan","resolvedAt":)" +
                              std::to_string(kStartMs) +
                              R"(,"payload":{"approved":false,"cancelled":true,"decision":"rejected","reason":"runtime_cancelled"}}})"},
        {op("resolve", "x"), R"({"resolved":false})"},
        {"@pending 0", ""},
        {"@open", ""},
        {reg("y"), reg_ok("y")}}},
  };
  for (const auto& row : rows) {
    // Each row starts without waits, without a closed session and at the start time; several rows
    // reuse the id "w".
    reset();
    run(row);
  }
}


// For calls outside the table. Text that is not a JSON object throws.
json::object params(const std::string& text) { return json::parse(text).as_object(); }

TEST_F(RequestsTable, SessionsHoldingWaitsAreCappedAndAGoneSessionFreesItsPlace) {
  for (std::size_t i = 0; i < session_requests::kMaxSessionsWithWaits; ++i) {
    // The same wait id in each session: ids are unique within a session, not across them. Stops at
    // the first refusal, as the checks below need the store exactly full.
    ASSERT_EQ(answer("acp_" + std::to_string(i), params(reg("w"))), reg_ok("w")) << i;
  }
  EXPECT_EQ(answer("acp_new", params(reg("w"))), "!Runtime request capacity reached");
  // Adds a second wait to a session that already has its place, so only the first wait of a
  // session is held against this cap.
  EXPECT_EQ(answer("acp_0", params(reg("x"))), reg_ok("x")) << "a session holding waits is not a new one";
  // The last wait of a session expired: its place is free (fault: the
  // emptied map still counted).
  EXPECT_EQ(answer("acp_1", params(op("expire", "w"))), R"({"ok":true})");
  // A registration refused after its session's map was made leaves no map
  // (fault: that empty map takes the freed place).
  EXPECT_EQ(answer("acp_new", params(R"({"operation":"register","userId":"u","waitId":"w"})")),
            "!Invalid blocking request");
  // Takes the place freed by "acp_1", which works only if the refused registration of "acp_new"
  // took none.
  EXPECT_EQ(answer("acp_new2", params(reg("w"))), reg_ok("w"));
  // The freed place was a single one, and the store is full again.
  EXPECT_EQ(answer("acp_new3", params(reg("w"))), "!Runtime request capacity reached");
  // Six hours on, every session is gone with its waits (fault: the sweep
  // leaves the emptied sessions, or misses other sessions than the caller's).
  clock.advance(std::chrono::milliseconds(session_requests::kWaitLifeMs));
  // The name refused just before is accepted now, so the sweep has run within a registration,
  // without any call for the expired sessions.
  EXPECT_EQ(answer("acp_new3", params(reg("w"))), reg_ok("w"));
  // One fewer than the cap, because "acp_new3" already holds a place. If even one expired session
  // were still counted, the last of these would fail.
  for (std::size_t i = 0; i < session_requests::kMaxSessionsWithWaits - 1; ++i) {
    ASSERT_EQ(answer("acp_later_" + std::to_string(i), params(reg("w"))), reg_ok("w")) << i;
  }
  EXPECT_EQ(answer("acp_one_over", params(reg("w"))), "!Runtime request capacity reached");
}

TEST_F(RequestsTable, WaitsOfASessionAreCappedAndAnExistingIdIsStillAnswered) {
  // Fills one session with ids from "w0" up to one below the cap.
  for (std::size_t i = 0; i < session_requests::kMaxWaitsPerSession; ++i) {
    const auto id = "w" + std::to_string(i);
    ASSERT_EQ(answer(kSession, params(reg(id))), reg_ok(id));
  }
  // The id must lie outside the range just filled; an id already present would be answered as a
  // repeat and not meet the cap.
  EXPECT_EQ(answer(kSession, params(reg("w256"))), "!Too many outstanding requests");
  EXPECT_EQ(answer(kSession, params(reg("w0"))), reg_ok("w0")) << "the registration again comes before the cap";
  // The identity is compared before the cap as well, so a full session reports the conflict and
  // not the shortage.
  EXPECT_EQ(answer(kSession, params(reg("w0", R"(,"ref":1)"))), "!Request identity conflict");
  // Expiring any wait frees a place, not just the oldest or the newest.
  EXPECT_EQ(answer(kSession, params(op("expire", "w3"))), R"({"ok":true})");
  EXPECT_EQ(answer(kSession, params(reg("w256"))), reg_ok("w256"));
  // The refused calls added nothing, and the replacement brought the count back to the cap.
  EXPECT_EQ(store->pending(kSession).size(), session_requests::kMaxWaitsPerSession);
}

// A decision of `bytes` bytes of compact JSON: {"p":"xx…"}.
json::object decision_of(std::size_t bytes) {
  json::object d;
  // The frame {"p":""} takes 8 bytes and each x adds one, as it needs no escape: 10 bytes means
  // two x. `bytes` must be at least 8, or the unsigned subtraction wraps.
  d["p"] = std::string(bytes - 8, 'x');
  // Guards the arithmetic, since the test at the cap depends on the size being exact to the byte.
  EXPECT_EQ(json::serialize(d).size(), bytes);
  return d;
}

TEST_F(RequestsTable, ADecisionIsTakenUpToItsCapInCompactJson) {
  ASSERT_EQ(answer(kSession, params(reg("a"))), reg_ok("a"));
  // Two waits, because an accepted decision is final: one takes the refusal and the other the
  // acceptance.
  ASSERT_EQ(answer(kSession, params(reg("b"))), reg_ok("b"));
  auto over = params(op("resolve", "a"));
  // The parameters made by op() have no decision, so this inserts one. It is set on the object to
  // avoid building the long text by hand.
  over["decision"] = decision_of(session_requests::kMaxDecisionBytes + 1);
  EXPECT_EQ(answer(kSession, over), "!Invalid decision");
  auto at = params(op("resolve", "b"));
  at["decision"] = decision_of(session_requests::kMaxDecisionBytes);
  EXPECT_EQ(answer(kSession, at), R"({"resolved":true})");
  // Relies on the two different answers to a resolve without a decision: "Invalid decision" on an
  // open wait, {"resolved":false} on a decided one.
  EXPECT_EQ(answer(kSession, params(op("resolve", "a"))), "!Invalid decision") << "the refused one stays undecided";
  // Calls the store directly, as the members of the answer are inspected one by one.
  auto read = std::get<json::object>(store->handle(kSession, params(op("read", "b"))));
  // The same 8 bytes of frame come off again, which shows that the text was stored whole.
  EXPECT_EQ(read.at("decision").at("p").as_string().size(), session_requests::kMaxDecisionBytes - 8);
  // The store adds `kind` to what the client sent, so a stored decision can be larger than the
  // cap; the limit applies to the client's JSON alone.
  EXPECT_EQ(read.at("decision").at("kind"), "plan");
}

}  // namespace
}  // namespace velmar::gateway::adapters
