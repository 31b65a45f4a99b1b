// UnifiedGatewayAdapter and its reply dispatch over recording registrations:
// the reply each operation builds, the made-up ids, the capability answers,
// the permission operations, and which platform's code a reply reaches.
#include "src/unified_adapter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "core/src/acp/connection.hpp"
#include "gateway/src/lib/acp_registries.hpp"
#include "gateway/tests/lib/lib_test_support.hpp"
#include "src/tests/fake_tunnels.hpp"

namespace velmar::app {
namespace {

namespace json = boost::json;
namespace lib = gateway::lib;
using core::chat::ChannelRef;
using core::chat::MessageRef;
using gateway::schema::GatewayReply;
using lib::testing::present_slot;

// What one reply operation was handed.
struct Delivery {
  // A copy, because the operation gets its reply by reference and the tests read the record after
  // the operation has ended.
  GatewayReply reply;
  std::optional<json::value> error_data;
  std::string line_api_base;
  // Kept as the shared pointer itself, so a test can tell the adapter's own map from an equal
  // copy.
  std::shared_ptr<lib::ReactionMap> reactions;
};

// Answers relay questions from a prepared map and notes each id it was asked about. The notes let
// a test prove that a question never reached the registry, which the answer alone would not show.
class FakeReplySinks final : public lib::ReplySinks {
 public:
  // std::less<> allows a lookup by string_view without building a string first.
  std::map<std::string, lib::OrError<bool>, std::less<>> answers;
  // Mutable because the overridden question is const and still has to note the id.
  mutable std::vector<std::string> asked;
  lib::OrError<bool> permission_relay_required(std::string_view channel_id) const override {
    asked.emplace_back(channel_id);
    auto it = answers.find(channel_id);
    // An id without a prepared answer gives a failure, not false. The adapter turns it into an
    // exception, seen below as "ACP session output sink is unavailable" for acp_gone.
    return it == answers.end() ? lib::OrError<bool>::failure(std::string(lib::kSinkUnavailable)) : it->second;
  }
};

// Gathers the deliveries of all platforms in one list, in order of arrival. Operations run on the
// runtime's threads while the test thread reads, hence the lock. The operations made by op() hold
// a plain pointer to this object, so it must outlive them.
struct AdapterRecorder {
  std::mutex mu;
  std::vector<Delivery> deliveries;
  // Used by the lineworks operation alone and read when that operation finishes, so a test can
  // change it between dispatches without building a new adapter.
  std::optional<bool> lineworks_answer = true;
  // While set, operations wait for it to turn true.
  std::shared_ptr<base::async::Watch<bool>> gate;

  // Returns a copy made under the lock, so a caller can walk through the list while held or later
  // operations still add to it.
  std::vector<Delivery> copy() {
    std::lock_guard lock(mu);
    return deliveries;
  }

  // Makes the operation registered for one platform: it records the reply, waits if a gate is set,
  // then answers. The captures live in the lambda object and not in the coroutine frame, so the
  // registration holding it must stay alive until the coroutine ends.
  lib::ReplyOperation op(std::string platform) {
    return [this, platform](const GatewayReply& reply,
                            lib::ReplyInputs in) -> boost::asio::awaitable<std::optional<bool>> {
      // Subscribed under the lock but awaited after it is released. Holding the mutex across the
      // wait would block copy(), and the coroutine could resume on a thread that does not own it.
      std::optional<base::async::WatchReceiver<bool>> rx;
      {
        std::lock_guard lock(mu);
        // Recorded before the wait, which is how a test can see that a reply has arrived while its
        // operation is still held.
        deliveries.push_back(Delivery{reply, std::move(in.error_data), in.line_api_base, in.reactions});
        if (gate) rx.emplace(gate->subscribe());
      }
      if (rx) {
        // The current value is looked at before waiting, so an operation that starts after the
        // gate was opened passes at once. A false result from changed() ends the wait as well, so
        // the loop cannot spin on it.
        while (!rx->get())
          if (!co_await rx->changed()) break;
      }
      std::optional<bool> answer;
      // The other platforms give no answer, which the adapter must not treat as a lost reply.
      if (platform == "lineworks") answer = lineworks_answer;
      co_return answer;
    };
  }
};

// The dispatch test compares delivery counts with this array's size, so it must name each platform
// that full_state() configures.
constexpr std::array<std::string_view, 8> kPlatforms{"acp",    "telegram", "line",       "lineworks",
                                                     "feishu", "wecom",    "googlechat", "teams"};

// Wires an adapter to the recorder, the fake registry and a clock set by hand. Order of
// declaration matters: the adapter comes last and is destroyed first, while the recorder, clock
// and runtime it relies on still exist.
struct AdapterFixture : ::testing::Test {
  base::async::Runtime rt{2};
  lib::testing::LogCapture logs;
  base::time::ManualClock clock;
  AdapterRecorder rec;
  std::shared_ptr<FakeReplySinks> sinks = std::make_shared<FakeReplySinks>();
  // Channel id and request of each permission question handed to the ACP registration; it stays
  // empty when the adapter answers by itself.
  std::vector<std::pair<std::string, json::value>> relayed;
  // Read anew at each relayed request, so a test sets the next outcome by assigning here, without
  // remake().
  lib::PermissionOutcome relay_outcome = json::value("unset");

  std::shared_ptr<lib::Registrations> registrations() {
    auto r = std::make_shared<lib::Registrations>();
    for (auto p : kPlatforms) {
      // ACP is registered through its own type below, because it also carries the permission
      // relay.
      if (p == "acp") continue;
      lib::WebhookRegistration w;
      w.reply = rec.op(std::string(p));
      r->add_webhook(std::string(p), std::move(w));
    }
    lib::AcpRegistration acp;
    acp.reply = rec.op("acp");
    acp.request_permission = [this](std::shared_ptr<const lib::AppState>, std::string channel,
                                    json::value request) -> boost::asio::awaitable<lib::PermissionOutcome> {
      relayed.emplace_back(std::move(channel), std::move(request));
      co_return relay_outcome;
    };
    r->set_acp(std::move(acp));
    return r;
  }

  // Every platform configured.
  static std::shared_ptr<lib::AppState> full_state() {
    auto s = std::make_shared<lib::AppState>();
    s->telegram_bot_token = lib::Secret("");  // present, even empty
    s->line_channel_access_token = lib::Secret("line-token");
    // These slots only have to make their platform count as configured. The replies go to the
    // recording operations, not to the adapters named here.
    s->lineworks = present_slot<gateway::adapters::lineworks::LineWorksAdapter>();
    s->feishu = present_slot<gateway::adapters::feishu::FeishuAdapter>();
    s->wecom = present_slot<gateway::adapters::wecom::WecomAdapter>();
    s->google_chat = present_slot<gateway::adapters::googlechat::GoogleChatAdapter>();
    s->teams = present_slot<gateway::adapters::teams::TeamsAdapter>();
    return s;
  }

  // Held as non-const so that tests can alter or replace it; they call remake() afterwards so that
  // the adapter under test is built from the new values.
  std::shared_ptr<lib::AppState> state = full_state();
  std::shared_ptr<UnifiedGatewayAdapter> adapter;

  AdapterFixture() {
    // Set before the adapter is built, so that even the first one has the registry.
    state->reply_sinks = sinks;
    remake();
  }
  void remake() { adapter = std::make_shared<UnifiedGatewayAdapter>(state, registrations(), clock, "http://line.test"); }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // Blocks the test thread until the operation is done, so its replies are recorded by the time
    // this returns. An exception from the operation comes out here, which the ask helpers below
    // rely on.
    return rt.block_on(std::move(op));
  }
};

// The origin event is what an ordinary send puts in reply_to. Without it the field is empty, so
// the same message reads "|hi|-|-" instead of "evt_1|hi|-|-".
ChannelRef channel(std::string platform, bool with_origin = true) {
  ChannelRef c;
  c.platform = std::move(platform);
  c.channel_id = "C1";
  c.thread_id = "T1";
  c.parent_id = "P1";
  if (with_origin) c.origin_event_id = "evt_1";
  return c;
}

// reply_to | text | command | quote, the fields every row checks.
std::string shape(const GatewayReply& r) {
  // A dash marks an absent command or quote. For example, a quoting send gives "evt_1|re|-|Q7": no
  // command, quote Q7.
  return r.reply_to + "|" + r.content.text + "|" + r.command.value_or("-") + "|" + r.quote_message_id.value_or("-");
}

// The last message of a turn carries the agent's stop reason to an ACP
// client only; the webhook platforms never see the command.
TEST_F(AdapterFixture, TheTerminalMessageCarriesTheStopReasonToAcpClientsOnly) {
  const struct {
    std::string_view name;  // the fault the row catches
    std::string platform;
    std::optional<std::string> stop;
    std::string want;
  } rows[] = {
      {"a cancelled ACP turn answered end_turn", "acp", "cancelled", "evt_1|done|finish_turn:cancelled|-"},
      {"the reason dropped for max_tokens", "acp", "max_tokens", "evt_1|done|finish_turn:max_tokens|-"},
      {"a command invented without a reason", "acp", std::nullopt, "evt_1|done|-|-"},
      {"a webhook platform handed the ACP command", "telegram", "cancelled", "evt_1|done|-|-"},
  };
  for (const auto& row : rows) {
    // The recorder keeps growing over the rows, so each row measures from the count it starts with
    // and must add exactly one reply.
    const std::size_t before = rec.copy().size();
    auto stop = row.stop;
    run(adapter->send_terminal_message(channel(row.platform), "done", std::move(stop)));
    const auto got = rec.copy();
    ASSERT_EQ(got.size(), before + 1) << row.name;
    EXPECT_EQ(shape(got.back().reply), row.want) << row.name;
  }
}

TEST_F(AdapterFixture, EachOperationDispatchesItsReplies) {
  using Op = std::function<boost::asio::awaitable<void>(UnifiedGatewayAdapter&, const ChannelRef&)>;
  // The wanted shapes are listed in order of dispatch, and an empty list means that the operation
  // must send nothing.
  struct Case {
    std::string op;
    Op run;
    bool with_origin;
    std::vector<std::string> want;
  };
  // Operations on an existing message take their channel and address from here, not from the row's
  // channel: reply_to becomes M9 although this channel has an origin event.
  const MessageRef msg{channel("telegram"), "M9"};
  // Some operations borrow another one's form. Deleting is an edit to a zero-width space,
  // beginning a stream sends an ellipsis as a plain message, and appending or finishing is an edit
  // with the text given. Failing a turn makes two replies, first the edit with the partial text
  // and then the error.
  const std::vector<Case> cases{
      {"send_message", [](auto& a, auto& c) -> boost::asio::awaitable<void> { co_await a.send_message(c, "hi"); },
       true, {"evt_1|hi|-|-"}},
      {"send_message without origin",
       [](auto& a, auto& c) -> boost::asio::awaitable<void> { co_await a.send_message(c, "hi"); }, false, {"|hi|-|-"}},
      {"send_terminal_message",
       [](auto& a, auto& c) -> boost::asio::awaitable<void> {
         std::optional<std::string> reason{"end_turn"};
         co_await a.send_terminal_message(c, "done", std::move(reason));
       },
       true, {"evt_1|done|-|-"}},
      {"send_message_with_reply",
       [](auto& a, auto& c) -> boost::asio::awaitable<void> { co_await a.send_message_with_reply(c, "re", "Q7"); },
       true, {"evt_1|re|-|Q7"}},
      {"create_thread",
       [&](auto& a, auto& c) -> boost::asio::awaitable<void> { co_await a.create_thread(c, msg, "Title"); }, false,
       {"|Title|create_topic|-"}},
      {"add_reaction", [&](auto& a, auto&) -> boost::asio::awaitable<void> { co_await a.add_reaction(msg, "👀"); },
       true, {"M9|👀|add_reaction|-"}},
      {"remove_reaction",
       [&](auto& a, auto&) -> boost::asio::awaitable<void> { co_await a.remove_reaction(msg, "👀"); }, true,
       {"M9|👀|remove_reaction|-"}},
      {"edit_message", [&](auto& a, auto&) -> boost::asio::awaitable<void> { co_await a.edit_message(msg, "new"); },
       true, {"M9|new|edit_message|-"}},
      {"delete_message", [&](auto& a, auto&) -> boost::asio::awaitable<void> { co_await a.delete_message(msg); },
       true, {"M9|\u200b|edit_message|-"}},
      {"stream_begin",
       [](auto& a, auto& c) -> boost::asio::awaitable<void> {
         std::optional<core::chat::StreamRecipient> none;
         co_await a.stream_begin(c, std::move(none));
       },
       true, {"evt_1|\u2026|-|-"}},
      {"stream_append and stream_finish",
       [&](auto& a, auto&) -> boost::asio::awaitable<void> {
         co_await a.stream_append(msg, "part");
         co_await a.stream_finish(msg, "whole");
       },
       true, {"M9|part|edit_message|-", "M9|whole|edit_message|-"}},
      {"forward_agent_update",
       [](auto& a, auto& c) -> boost::asio::awaitable<void> {
         // The odd spacing is deliberate: the wanted text is compact, so the update must be
         // serialized from its parsed value.
         json::value update = json::parse(R"({ "sessionUpdate" : "x", "n" : [1, 2] })");
         co_await a.forward_agent_update(c, std::move(update));
       },
       false, {R"(|{"sessionUpdate":"x","n":[1,2]}|agent_update|-)"}},
      {"forward_agent_update with a number JSON cannot carry",
       [](auto& a, auto& c) -> boost::asio::awaitable<void> {
         // JSON has no infinity; the update must still go out, with null in its place.
         json::value update = json::object{{"n", std::numeric_limits<double>::infinity()}};
         co_await a.forward_agent_update(c, std::move(update));
       },
       false, {R"(|{"n":null}|agent_update|-)"}},
      {"fail_agent_turn",
       [](auto& a, auto& c) -> boost::asio::awaitable<void> {
         std::optional<json::value> data = json::parse(R"({"code":-32603})");
         co_await a.fail_agent_turn(c, "partial", "it broke", std::move(data));
       },
       true, {"evt_1|partial|edit_message|-", "evt_1|it broke|agent_error|-"}},
      {"rename_thread and set_status send nothing",
       [](auto& a, auto& c) -> boost::asio::awaitable<void> {
         co_await a.rename_thread(c, "name");
         co_await a.set_status(c, "thinking");
       },
       true, {}},
  };
  for (const auto& c : cases) {
    const std::size_t before = rec.copy().size();
    const ChannelRef ch = channel("telegram", c.with_origin);
    run(c.run(*adapter, ch));
    auto got = rec.copy();
    std::vector<std::string> shapes;
    // Starts at the old count so that replies from earlier rows are not checked against this one.
    for (std::size_t i = before; i < got.size(); ++i) {
      shapes.push_back(shape(got[i].reply));
      // Every reply keeps the channel, never a request id, and only text content.
      EXPECT_EQ(got[i].reply.schema, "velmar.gateway.reply.v1");
      EXPECT_EQ(got[i].reply.platform, "telegram");
      EXPECT_EQ(got[i].reply.channel.id, "C1");
      EXPECT_EQ(got[i].reply.channel.thread_id, "T1");
      EXPECT_EQ(got[i].reply.request_id, std::nullopt);
      EXPECT_EQ(got[i].reply.content.type, "text");
      EXPECT_TRUE(got[i].reply.content.attachments.empty());
    }
    EXPECT_EQ(shapes, c.want) << c.op;
  }
  // Only the agent_error reply carried the error data.
  auto all = rec.copy();
  // Goes over the deliveries of all rows, including the edit that fail_agent_turn sends just
  // before its error, which must not carry the data. A reply without a command also takes the
  // second branch, since an empty optional differs from any string.
  for (const auto& d : all) {
    if (d.reply.command == "agent_error") {
      EXPECT_EQ(d.error_data, json::parse(R"({"code":-32603})"));
    } else {
      EXPECT_EQ(d.error_data, std::nullopt) << shape(d.reply);
    }
    EXPECT_EQ(d.line_api_base, "http://line.test");
    // A comparison of pointers: the operations must share the adapter's own map, not receive a
    // fresh one.
    EXPECT_EQ(d.reactions, adapter->reactions());
  }
}

TEST_F(AdapterFixture, MadeUpIdsAndThreads) {
  // The id is the clock's nanoseconds in lowercase hexadecimal, so this value can be read back
  // digit for digit in the expected string. Time is its only source: the two sends below happen at
  // the same instant and get the same id.
  clock.set_system(base::time::SystemTime(std::chrono::nanoseconds(0x17f2a3b4c5d6e7f8)));
  const ChannelRef ch = channel("line");
  auto sent = run(adapter->send_message(ch, "hi"));
  EXPECT_EQ(sent.message_id, "unified_17f2a3b4c5d6e7f8");
  EXPECT_EQ(sent.channel, ch);
  auto quoted = run(adapter->send_message_with_reply(ch, "re", "Q"));
  EXPECT_EQ(quoted.message_id, "unified_17f2a3b4c5d6e7f8");
  // A later edit of that message is addressed by the made-up id.
  run(adapter->edit_message(sent, "edited"));
  EXPECT_EQ(rec.copy().back().reply.reply_to, "unified_17f2a3b4c5d6e7f8");

  // The new thread is the trigger message, whatever the platform made of it.
  const MessageRef trigger{ch, "M42"};
  // The result is put together from what is already known. The thread id is the trigger M42 and
  // the parent is the channel C1, so the T1 and P1 of the source channel do not carry over, while
  // the origin event does.
  auto thread = run(adapter->create_thread(ch, trigger, "Topic"));
  EXPECT_EQ(thread.platform, "line");
  EXPECT_EQ(thread.channel_id, "C1");
  EXPECT_EQ(thread.thread_id, "M42");
  EXPECT_EQ(thread.parent_id, "C1");
  EXPECT_EQ(thread.origin_event_id, "evt_1");

  struct Case {
    base::time::SystemTime at;
    std::string want;
  };
  using ns = std::chrono::nanoseconds;
  // Times before the epoch count as 0, and digits are not padded: 255 gives ff and 256 gives 100.
  // The last row is the largest count a signed 64-bit value can hold.
  const std::vector<Case> ids{
      {base::time::SystemTime(ns(0)), "unified_0"},
      {base::time::SystemTime(ns(-5)), "unified_0"},
      {base::time::SystemTime(ns(1)), "unified_1"},
      {base::time::SystemTime(ns(255)), "unified_ff"},
      {base::time::SystemTime(ns(0x100)), "unified_100"},
      {base::time::SystemTime(ns(INT64_MAX)), "unified_7fffffffffffffff"},
  };
  for (const auto& c : ids) EXPECT_EQ(unified_message_id(c.at), c.want);
}

TEST_F(AdapterFixture, IdIsTakenAfterTheDispatch) {
  // Closed before the send starts, so the operation is sure to stop at the gate.
  rec.gate = std::make_shared<base::async::Watch<bool>>(false);
  clock.set_system(base::time::SystemTime(std::chrono::nanoseconds(0x10)));
  auto done = std::make_shared<base::async::Oneshot<MessageRef>>();
  // Spawned, because run() would block this thread, which has to move the clock and open the gate.
  // The adapter and the result slot are passed as parameters and so live in the coroutine frame;
  // captures would die with the temporary lambda.
  base::async::spawn(
      rt.executor(),
      [](std::shared_ptr<UnifiedGatewayAdapter> a,
         std::shared_ptr<base::async::Oneshot<MessageRef>> out) -> boost::asio::awaitable<void> {
        const ChannelRef ch = channel("teams");
        out->send(co_await a->send_message(ch, "slow"));
      }(adapter, done),
      "held send");
  // Only once the delivery is recorded is the operation known to have started. Moving the clock
  // sooner would prove nothing, as the send might then begin at the later time.
  ASSERT_TRUE(tunnel_fakes::eventually([&] { return rec.copy().size() == 1; }));
  clock.set_system(base::time::SystemTime(std::chrono::nanoseconds(0x20)));
  rec.gate->send(true);
  // The limit turns a send that never finishes into a failed test instead of a hang.
  auto got = rt.block_on(base::async::with_timeout(done->receive(), std::chrono::seconds(5)));
  ASSERT_TRUE(got);
  // An id taken before the dispatch would read unified_10.
  EXPECT_EQ(got->message_id, "unified_20");
}

TEST_F(AdapterFixture, FailAgentTurnSendsTheErrorOnlyAfterTheEdit) {
  rec.gate = std::make_shared<base::async::Watch<bool>>(false);
  auto done = std::make_shared<base::async::Oneshot<bool>>();
  base::async::spawn(
      rt.executor(),
      [](std::shared_ptr<UnifiedGatewayAdapter> a,
         std::shared_ptr<base::async::Oneshot<bool>> out) -> boost::asio::awaitable<void> {
        const ChannelRef ch = channel("acp");
        std::optional<json::value> none;
        // The first of its two replies stops at the closed gate, so the second may not appear
        // until the gate opens.
        co_await a->fail_agent_turn(ch, "text", "error", std::move(none));
        out->send(true);
      }(adapter, done),
      "failing turn");
  ASSERT_TRUE(tunnel_fakes::eventually([&] { return rec.copy().size() == 1; }));
  // Gives an error reply sent too early time to show up; without the pause the count below could
  // be read before it arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(rec.copy().size(), 1u) << "the agent_error reply went out before the edit completed";
  EXPECT_EQ(rec.copy()[0].reply.command, "edit_message");
  // The gate stays open from here on, so the error reply passes it without another signal.
  rec.gate->send(true);
  ASSERT_TRUE(rt.block_on(base::async::with_timeout(done->receive(), std::chrono::seconds(5))));
  ASSERT_EQ(rec.copy().size(), 2u);
  EXPECT_EQ(rec.copy()[1].reply.command, "agent_error");
}

TEST_F(AdapterFixture, CapabilityAnswers) {
  EXPECT_EQ(adapter->platform(), "unified");
  EXPECT_EQ(adapter->message_limit(), 4096u);
  EXPECT_FALSE(adapter->supports_thread_rename());
  EXPECT_FALSE(adapter->uses_native_streaming(false));
  EXPECT_FALSE(adapter->uses_assistant_status());
  EXPECT_FALSE(adapter->show_streaming_placeholder());

  struct Case {
    bool rich;
    std::optional<bool> streaming;
    bool tables_telegram;
    bool streams;
  };
  // Tables follow the rich flag alone. Streaming follows its own setting when there is one and the
  // rich flag otherwise: rich with streaming unset streams, rich with streaming set to false does
  // not, though its tables stay.
  const std::vector<Case> cases{
      {true, std::nullopt, true, true},
      {false, std::nullopt, false, false},
      {true, false, true, false},
      {false, true, false, true},
  };
  for (const auto& c : cases) {
    state->telegram_rich_messages = c.rich;
    state->telegram_streaming = c.streaming;
    remake();
    EXPECT_EQ(adapter->renders_native_tables("telegram"), c.tables_telegram);
    // The capitalised "Telegram" shows that the platform name is compared exactly; the others have
    // no native tables whatever the flags say.
    for (auto other : {"Telegram", "line", "acp", ""}) EXPECT_FALSE(adapter->renders_native_tables(other)) << other;
    // The router's default is not consulted.
    EXPECT_EQ(adapter->use_streaming(false), c.streams);
    EXPECT_EQ(adapter->use_streaming(true), c.streams);
  }
}

TEST_F(AdapterFixture, PermissionRelayRequired) {
  sinks->answers.insert_or_assign("acp_yes", lib::OrError<bool>::ok(true));
  sinks->answers.insert_or_assign("acp_no", lib::OrError<bool>::ok(false));
  // Folds the three possible results into one string: yes, no, or the message of the error thrown.
  auto ask = [&](std::string platform, std::string id) -> std::string {
    ChannelRef c = channel(std::move(platform));
    c.channel_id = std::move(id);
    try {
      return run(adapter->agent_permission_relay_required(c)) ? "yes" : "no";
    } catch (const base::Error& e) {
      return e.message();
    }
  };
  // The id acp_yes would be answered with yes, so a no here must come from the platform name,
  // before any lookup.
  EXPECT_EQ(ask("ACP", "acp_yes"), "no");
  EXPECT_EQ(ask("acp ", "acp_yes"), "no");
  EXPECT_EQ(ask("telegram", "acp_yes"), "no");
  EXPECT_TRUE(sinks->asked.empty()) << "only an exact \"acp\" channel consults the registry";
  EXPECT_EQ(ask("acp", "acp_yes"), "yes");
  EXPECT_EQ(ask("acp", "acp_no"), "no");
  EXPECT_EQ(ask("acp", "acp_gone"), "ACP session output sink is unavailable");
  // Each ACP question reached the registry once and in order, and the ones for other platforms
  // left no trace.
  EXPECT_EQ(sinks->asked, (std::vector<std::string>{"acp_yes", "acp_no", "acp_gone"}));

  // Without a registry an ACP channel gets an error rather than a quiet no, while other platforms
  // do not need one and still answer.
  state->reply_sinks = nullptr;
  remake();
  EXPECT_EQ(ask("acp", "acp_yes"), "ACP permission relay registry is unavailable");
  EXPECT_EQ(ask("telegram", "acp_yes"), "no");
}

TEST_F(AdapterFixture, RequestAgentPermission) {
  const json::value request = json::parse(
      R"({"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":"allow","kind":"allow_once","name":"Allow"},{"optionId":"deny","kind":"reject_once","name":"Deny"}]})");
  // Computed by the same function the automatic path is expected to use, so the test follows that
  // function's choice instead of repeating it.
  const json::value automatic(core::acp::build_permission_response(&request));
  auto ask = [&](std::string platform, bool relay) -> std::string {
    ChannelRef c = channel(std::move(platform));
    c.channel_id = "acp_1";
    try {
      return json::serialize(run(adapter->request_agent_permission(c, relay, request)));
    } catch (const base::Error& e) {
      return "error: " + e.message();
    }
  };
  // Webhook platforms are answered automatically, relay flag or not.
  EXPECT_EQ(ask("telegram", true), json::serialize(automatic));
  // An ACP channel is answered automatically too when the turn does not ask for a relay; the check
  // below confirms that the relay was not called.
  EXPECT_EQ(ask("acp", false), json::serialize(automatic));
  EXPECT_TRUE(relayed.empty());

  relay_outcome = json::parse(R"({"outcome":{"outcome":"selected","optionId":"deny"}})");
  // The client's choice comes back unchanged, and the request was passed on whole under the
  // session's channel id.
  EXPECT_EQ(ask("acp", true), R"({"outcome":{"outcome":"selected","optionId":"deny"}})");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].first, "acp_1");
  EXPECT_EQ(relayed[0].second, request);
  // The two other outcomes are treated differently: a failure becomes an exception with its own
  // message, a cancellation becomes an ordinary response with the outcome "cancelled".
  relay_outcome = lib::PermissionFailure{"ACP permission relay required at turn start but is no longer available"};
  EXPECT_EQ(ask("acp", true), "error: ACP permission relay required at turn start but is no longer available");
  relay_outcome = lib::PermissionCancelled{};
  EXPECT_EQ(ask("acp", true), R"({"outcome":{"outcome":"cancelled"}})");

  state->reply_sinks = nullptr;
  remake();
  // A missing registry is an error for ACP even when no relay is asked for, so the automatic
  // answer given earlier for the same call is no longer available. Webhook platforms are not
  // affected.
  EXPECT_EQ(ask("acp", false), "error: ACP permission relay registry is unavailable");
  EXPECT_EQ(ask("acp", true), "error: ACP permission relay registry is unavailable");
  EXPECT_EQ(ask("line", true), json::serialize(automatic));
}

TEST_F(AdapterFixture, DispatchMatchesPlatformsExactly) {
  // Goes straight to the dispatcher with a built reply, so platform names that no operation would
  // produce can be tried as well.
  auto dispatch = [&](std::string platform, std::optional<std::string> command = std::nullopt) {
    ChannelRef c = channel(std::move(platform));
    GatewayReply r = UnifiedGatewayAdapter::build_reply(c, "text", command, std::nullopt);
    run(adapter->dispatch_reply_with_error(r, json::value("data")));
  };
  // Every configured platform reaches its own code, with the error data.
  for (auto p : kPlatforms) {
    dispatch(std::string(p));
    ASSERT_FALSE(rec.copy().empty());
    EXPECT_EQ(rec.copy().back().reply.platform, p);
    EXPECT_EQ(rec.copy().back().error_data, json::value("data"));
  }
  // One delivery per platform: a reply handed to two operations would raise the count even if the
  // last one recorded looked right.
  EXPECT_EQ(rec.copy().size(), kPlatforms.size());
  EXPECT_TRUE(logs.matching("velmar::unified_adapter").empty());

  // Near misses in case and trailing blank, an unsupported name, the adapter's own name and the
  // empty string all have to be dropped, so the count stays where it was.
  for (auto p : {"Telegram", "discord", "acp ", "unified", ""}) dispatch(p);
  EXPECT_EQ(rec.copy().size(), kPlatforms.size());
  for (auto p : {"Telegram", "discord"}) {
    auto lines = logs.matching(std::string("unified adapter: unknown platform, cannot route reply platform=") + p);
    // A dropped reply leaves exactly one warning that names its platform.
    ASSERT_EQ(lines.size(), 1u) << p;
    EXPECT_NE(lines[0].find("WARN"), std::string::npos);
    EXPECT_NE(lines[0].find("velmar::unified_adapter:"), std::string::npos);
  }

  // Not configured: dropped without a word.
  state = std::make_shared<lib::AppState>();
  remake();
  // The warnings from the unknown names above are still in the capture, so silence is shown by an
  // unchanged count, not by an empty log.
  const std::size_t lines_before = logs.matching("velmar::unified_adapter").size();
  for (auto p : kPlatforms) dispatch(std::string(p));
  EXPECT_EQ(rec.copy().size(), kPlatforms.size());
  EXPECT_EQ(logs.matching("velmar::unified_adapter").size(), lines_before);

  // Configured without a registration counts as unknown.
  state = full_state();
  // The opposite mismatch: the state has Teams configured but the registrations are empty. That is
  // worth a warning, unlike a platform that was never configured.
  adapter = std::make_shared<UnifiedGatewayAdapter>(state, std::make_shared<lib::Registrations>(), clock, "x");
  dispatch("teams");
  EXPECT_EQ(logs.matching("unknown platform, cannot route reply platform=teams").size(), 1u);
}

TEST_F(AdapterFixture, LineWorksUndeliveredRepliesAreLoggedAsLost) {
  auto dispatch = [&](std::optional<std::string> command) {
    ChannelRef c = channel("lineworks");
    GatewayReply r = UnifiedGatewayAdapter::build_reply(c, " ", command, std::nullopt);
    run(adapter->dispatch_reply_with_error(r, std::nullopt));
  };
  rec.lineworks_answer = true;
  dispatch("add_reaction");
  EXPECT_TRUE(logs.matching("lineworks reply delivery failed").empty());
  // From here the operation reports that the reply was not delivered. One dispatch has a command
  // and one has none, because the log line differs between them.
  rec.lineworks_answer = false;
  dispatch("add_reaction");
  dispatch(std::nullopt);
  auto lines = logs.matching("lineworks reply delivery failed \u2014 reply lost");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  EXPECT_NE(lines[0].find("velmar::unified_adapter: lineworks reply delivery failed \u2014 reply lost channel=C1 command=add_reaction"),
            std::string::npos)
      << lines[0];
  // Without a command the line ends after the channel; there is no empty "command=" at its end.
  EXPECT_TRUE(lines[1].ends_with("reply lost channel=C1")) << lines[1];
  // No answer is not an undelivered reply.
  rec.lineworks_answer = std::nullopt;
  // An empty answer must leave the count at the two lines already logged; only an explicit false
  // is a lost reply.
  dispatch("x");
  EXPECT_EQ(logs.matching("lineworks reply delivery failed").size(), 2u);
}

TEST_F(AdapterFixture, AThrowingReplyOperationDoesNotFailTheOperation) {
  auto r = std::make_shared<lib::Registrations>();
  lib::WebhookRegistration w;
  w.reply = [](const GatewayReply&, lib::ReplyInputs) -> boost::asio::awaitable<std::optional<bool>> {
    // Thrown inside a coroutine, the error appears when the adapter awaits the operation, not when
    // it calls it.
    throw base::Error("boom");
    // Not reached, but it is what makes this lambda a coroutine; without it the throw would happen
    // during the call itself.
    co_return std::nullopt;
  };
  r->add_webhook("feishu", std::move(w));
  adapter = std::make_shared<UnifiedGatewayAdapter>(state, r, clock, "x");
  const ChannelRef ch = channel("feishu");
  auto sent = run(adapter->send_message(ch, "hi"));
  // The caller gets a normal id as if the send had worked; the failure shows only in the log line
  // checked next.
  EXPECT_TRUE(sent.message_id.starts_with("unified_"));
  EXPECT_EQ(logs.matching("unified adapter: reply operation failed platform=feishu error=boom").size(), 1u);
}

}  // namespace
}  // namespace velmar::app
