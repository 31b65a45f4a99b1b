// Getting, restoring, evicting, cleaning up and shutting down sessions of
// real fake agents.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/fs/atomic_write.hpp"
#include "base/time/clock.hpp"
#include "core/tests/pool/pool_fixture.hpp"

namespace velmar::core::acp::pooltest {
namespace {

// Temporaries a broker killed mid-save left beside its map and metadata go
// when the next pool opens the state directory; a fresh one (a writer at
// work) and other files' temporaries stay.
TEST_F(PoolTest, OpeningRemovesStaleTemporariesOfItsStateFiles) {
  // The directory and its leftovers have to exist before the pool is made, because the removal
  // happens when it opens.
  fs::create_directories(state_dir());
  const auto plant = [&](const std::string& name, bool stale) {
    test::write_file(state_dir() / name, "{\"half\": ");
    if (!stale) return;
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // One second beyond the limit makes the file just old enough. Both the access and the
    // modification time are set to it.
    times[0].tv_sec -= std::chrono::seconds(base::fs::kStaleTemporaryAge).count() + 1;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (state_dir() / name).c_str(), times, 0), 0);
  };
  plant(".thread_map.json.velmar-tmp-0123456789ab", true);
  plant(".thread_map.json.0123456789ab.tmp", true);
  plant(".session_meta.json.velmar-tmp-abcdefabcdef", true);
  // Same name pattern as the first file but with a current time: it could belong to a writer still
  // at work and must stay.
  plant(".thread_map.json.velmar-tmp-aaaaaaaaaaaa", false);
  // Old enough to go, but it belongs to threads.json, which is not one of the pool's state files.
  // The similar beginning of the name must not be enough.
  plant(".threads.json.velmar-tmp-bbbbbbbbbbbb", true);
  test::write_file(state_dir() / "thread_map.json", R"({"discord:1":"sess_1"})");
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    auto v = co_await pool->view();
    EXPECT_TRUE(v.suspended.contains("discord:1"));
  });
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(state_dir())) names.insert(e.path().filename().string());
  // The comparison is exact, so it also shows that opening a pool does not create a
  // session_meta.json.
  EXPECT_EQ(names, (std::set<std::string>{"thread_map.json", ".thread_map.json.velmar-tmp-aaaaaaaaaaaa",
                                          ".threads.json.velmar-tmp-bbbbbbbbbbbb"}));
}

// Takes one session through its whole life: created, reused, saved at shutdown and restored by a
// second pool from the file alone.
TEST_F(PoolTest, NewSessionSurvivesARestartThroughTheSavedMap) {
  std::string sid;
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    const std::string key = "discord:100";
    bool fresh = co_await pool->get_or_create(key, no_dir, no_servers, no_meta);
    EXPECT_TRUE(fresh);
    auto v = co_await pool->view();
    CO_ASSERT_TRUE(v.connections == std::vector<std::string>{key});
    EXPECT_EQ(v.permits, std::vector<std::string>{key});
    EXPECT_EQ(v.activity, std::vector<std::string>{key});
    EXPECT_EQ(v.cancel_handles, std::vector<std::string>{key});
    CO_ASSERT_TRUE(v.mapping.contains(key));
    sid = v.mapping.at(key);
    EXPECT_TRUE(v.suspended.empty());
    // One of the fixture's ten slots is taken.
    EXPECT_EQ(v.free_permits, 9u);
    // Compares the file byte for byte, so a change to its layout fails here as well as a wrong id.
    EXPECT_EQ(test::read_file(state_dir() / "thread_map.json"), "{\n  \"" + key + "\": \"" + sid + "\"\n}");

    // Reuse: no second agent, fresh flag no.
    fresh = co_await pool->get_or_create(key, no_dir, no_servers, no_meta);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(pids().size(), 1u);
    co_await pool->shutdown();
    auto after = co_await pool->view();
    EXPECT_TRUE(after.connections.empty());
    EXPECT_TRUE(after.permits.empty());
    // After shutdown the session is suspended under the id it had, which is what a later pool
    // needs to restore it.
    EXPECT_EQ(after.suspended.at(key), sid);
  });
  wait_for_stopping_agents();
  for (int pid : pids()) EXPECT_FALSE(process_exists(pid)) << pid;
  // Reads the captured lines directly, because logs() would end the capture before the second pool
  // runs.
  EXPECT_TRUE(has_line(lines_, "pool shutdown complete"));

  // A new pool over the same state directory restores the session.
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    // A saved session counts as active and alive although no agent runs for it yet; the empty
    // connection list below confirms that.
    EXPECT_TRUE(co_await pool->has_active_session("discord:100"));
    EXPECT_TRUE(co_await pool->session_alive("discord:100"));
    auto v = co_await pool->view();
    EXPECT_EQ(v.suspended.at("discord:100"), sid);
    EXPECT_TRUE(v.connections.empty());
    const bool fresh = co_await pool->get_or_create("discord:100", no_dir, no_servers, no_meta);
    EXPECT_FALSE(fresh);
    v = co_await pool->view();
    EXPECT_EQ(v.mapping.at("discord:100"), sid);
    EXPECT_TRUE(v.suspended.empty());
    // A restored session is no "expired" one.
    auto lease = co_await pool->lease_connection("discord:100");
    EXPECT_FALSE(lease.connection().session_expired);
  });
  auto loads = received("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].at("params").at("sessionId").as_string(), sid);
  // The dump covers both agents, so a single session/new means that the second one loaded the
  // session and did not create another.
  EXPECT_TRUE(received("session/new").size() == 1u);
}

// With two slots and three keys, the pool has to make room by suspending a session, and may choose
// only one that is not in use.
TEST_F(PoolTest, EvictionAtTheCapSuspendsTheOldestIdleSession) {
  run([&]() -> asio::awaitable<void> {
    auto s = settings();
    s.max_sessions = 2;
    auto pool = make_pool(s);
    co_await pool->get_or_create("slack:A", no_dir, no_servers, no_meta);
    co_await pool->get_or_create("slack:B", no_dir, no_servers, no_meta);
    auto v = co_await pool->view();
    const auto sid_a = v.mapping.at("slack:A");
    // B was used more recently than A.
    {
      auto lease = co_await pool->lease_connection("slack:B");
      // Moves the last use one second ahead, so the order between the two sessions does not depend
      // on how fast they were opened.
      lease.connection().set_last_used(std::chrono::steady_clock::now() + 1s);
    }
    co_await pool->get_or_create("slack:C", no_dir, no_servers, no_meta);
    v = co_await pool->view();
    EXPECT_EQ(v.connections, (std::vector<std::string>{"slack:B", "slack:C"}));
    EXPECT_EQ(v.permits, (std::vector<std::string>{"slack:B", "slack:C"}));
    EXPECT_EQ(v.suspended.at("slack:A"), sid_a);
    // Eviction suspends and does not forget: the id stays in the mapping and, as the next check
    // shows, in the saved file.
    EXPECT_EQ(v.mapping.at("slack:A"), sid_a);
    EXPECT_NE(test::read_file(state_dir() / "thread_map.json").find(sid_a), std::string::npos);

    // B is in a turn: C... is live, so A's return evicts C instead of B.
    {
      // The held lease rules out B whatever its age, which leaves C as the only candidate.
      auto lease_b = co_await pool->lease_connection("slack:B");
      const bool fresh = co_await pool->get_or_create("slack:A", no_dir, no_servers, no_meta);
      EXPECT_FALSE(fresh);  // restored
      v = co_await pool->view();
      EXPECT_EQ(v.connections, (std::vector<std::string>{"slack:A", "slack:B"}));

      // Both live sessions busy: nothing can be evicted.
      auto lease_a = co_await pool->lease_connection("slack:A");
      std::optional<std::string> failure;
      try {
        co_await pool->get_or_create("slack:D", no_dir, no_servers, no_meta);
      } catch (const SessionStartError& e) {
        EXPECT_EQ(e.kind(), SessionStartError::Kind::PoolExhausted);
        failure = e.message();
      }
      // The number in the message is the limit set above, not the fixture's 10.
      EXPECT_EQ(failure, "pool exhausted (2 sessions)");
    }
    v = co_await pool->view();
    EXPECT_EQ(v.connections.size(), 2u);
    // The refused key took no slot and cost no session its own: two slots, two live sessions, none
    // free.
    EXPECT_EQ(v.free_permits, 0u);
  });
  auto l = logs();
  EXPECT_TRUE(has_line(l, "pool full, suspending oldest idle session before replacement spawn"));
  EXPECT_TRUE(has_line(l, "pool full but all other sessions were busy during eviction scan"));
  // Both candidates, A and B, were locked by their leases when D asked for a slot.
  EXPECT_TRUE(has_line(l, "skipped_locked_candidates=2"));
}

TEST_F(PoolTest, IdleCleanupOnAManualClock) {
  // The manual clock starts where the real one is, so connections' last-use
  // instants compare with it.
  base::time::ManualClock clock(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  run([&]() -> asio::awaitable<void> {
    auto s = settings();
    s.clock = &clock;
    auto pool = make_pool(s);
    co_await pool->get_or_create("discord:idle", no_dir, no_servers, no_meta);
    co_await pool->get_or_create("discord:busy", no_dir, no_servers, no_meta);
    auto v = co_await pool->view();
    const auto sid = v.mapping.at("discord:idle");

    // The age limit is in seconds. No time has passed on the manual clock, so neither session
    // goes.
    co_await pool->cleanup_idle(3600);  // nothing is an hour old
    EXPECT_EQ((co_await pool->view()).connections.size(), 2u);

    // One second more than the limit of 3600 makes an unused session old enough.
    clock.advance(3601s);
    {
      auto lease = co_await pool->lease_connection("discord:busy");  // a turn: left alone
      co_await pool->cleanup_idle(3600);
    }
    v = co_await pool->view();
    EXPECT_EQ(v.connections, std::vector<std::string>{"discord:busy"});
    EXPECT_EQ(v.permits, std::vector<std::string>{"discord:busy"});
    EXPECT_EQ(v.suspended.at("discord:idle"), sid);
    EXPECT_EQ(v.mapping.at("discord:idle"), sid);
    // The activity record goes with the agent, while the id stays both mapped and suspended.
    EXPECT_TRUE(std::find(v.activity.begin(), v.activity.end(), "discord:idle") == v.activity.end());

    // The next message restores it.
    EXPECT_FALSE(co_await pool->get_or_create("discord:idle", no_dir, no_servers, no_meta));
    EXPECT_EQ(received("session/load").size(), 1u);
  });
  EXPECT_TRUE(has_line(logs(), "cleaning up idle session"));
}

// Kills the agent from outside and then asks for the same key again. The pool must notice the dead
// connection, start a new agent and load the old session into it.
TEST_F(PoolTest, ACrashedAgentIsRebuiltWithItsSession) {
  run([&]() -> asio::awaitable<void> {
    // A full pool: the key is admitted again with the permit it kept.
    auto s = settings();
    // With a single slot the rebuild can succeed only if the key reuses its own; asking for a
    // second one would find the pool full.
    s.max_sessions = 1;
    auto pool = make_pool(s);
    co_await pool->get_or_create("discord:crash", no_dir, no_servers, no_meta);
    const auto sid = (co_await pool->view()).mapping.at("discord:crash");
    const int pid = pids().at(0);
    ::kill(pid, SIGKILL);
    // Checks for a running process because the killed agent can remain as a zombie until it is
    // reaped.
    CO_ASSERT_TRUE(eventually([&] { return !process_running(pid); }));
    std::shared_ptr<AcpConnection> old;
    {
      auto lease = co_await pool->lease_connection("discord:crash");
      // Keeps the connection reachable after the lease is returned, so its state can be watched
      // without making the session busy.
      old = lease.shared();
    }
    // The connection learns of the death some time after the process ends. The loop allows up to
    // 100 steps of 20 ms, about two seconds.
    for (int i = 0; i < 100 && old->alive(); ++i) co_await base::time::sleep_for(base::time::real_clock(), 20ms);
    EXPECT_FALSE(old->alive());
    // Drops the test's own reference, so that it does not keep the dead connection around during
    // the rebuild.
    old.reset();
    EXPECT_FALSE(co_await pool->session_alive("discord:nobody"));

    const bool fresh = co_await pool->get_or_create("discord:crash", no_dir, no_servers, no_meta);
    EXPECT_FALSE(fresh);
    auto loads = received("session/load");
    CO_ASSERT_TRUE(loads.size() == 1u);
    EXPECT_EQ(loads[0].at("params").at("sessionId").as_string(), sid);
    auto v = co_await pool->view();
    EXPECT_EQ(v.connections.size(), 1u);
    EXPECT_EQ(v.permits.size(), 1u);
    EXPECT_EQ(v.free_permits, 0u);  // the key kept its one permit
  });
  EXPECT_TRUE(has_line(logs(), "stale connection, rebuilding"));
}

TEST_F(PoolTest, DeadAgentsAreCleanedUpWhateverTheirAge) {
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    co_await pool->get_or_create("discord:dead", no_dir, no_servers, no_meta);
    const auto sid = (co_await pool->view()).mapping.at("discord:dead");
    const int pid = pids().at(0);
    ::kill(pid, SIGKILL);
    CO_ASSERT_TRUE(eventually([&] { return !process_running(pid); }));
    // Gives the connection time to notice that its agent is gone; cleanup judges the connection
    // and not the process table.
    co_await base::time::sleep_for(base::time::real_clock(), 200ms);
    // The limit is far beyond the session's age, so only the dead agent can be the reason for its
    // removal.
    co_await pool->cleanup_idle(1'000'000);
    auto v = co_await pool->view();
    EXPECT_TRUE(v.connections.empty());
    EXPECT_EQ(v.suspended.at("discord:dead"), sid);
    // An absurd time-to-live is no failure.
    co_await pool->cleanup_idle(UINT64_MAX);
  });
}

// A turn that hangs: a prompt the agent never answers, held by a task.
asio::awaitable<void> start_held_turn(std::shared_ptr<SessionPool> pool, std::string key, std::optional<ConnectionLease>& held,
                                 std::optional<PromptTurn>& turn) {
  // The turn is created from the leased connection, so the lease must be stored first. Both stay
  // with the caller, which keeps the session busy until they are reset.
  held.emplace(co_await pool->lease_connection(key));
  std::vector<ContentBlock> blocks{ContentBlock::text("work")};
  turn.emplace(co_await held->connection().session_prompt(blocks, std::nullopt));
}

// A busy session is protected from cleanup only for a time. Past hung_after_secs it is removed
// even though a turn still holds it.
TEST_F(PoolTest, AHungTurnIsForceEvictedAndItsGroupKilled) {
  write_script(json::object{{"prompt", "hang"}});
  int pid = 0;
  run([&]() -> asio::awaitable<void> {
    auto s = settings();
    s.hung_after_secs = 1;
    auto pool = make_pool(s);
    co_await pool->get_or_create("discord:hung", no_dir, no_servers, no_meta);
    pid = pids().at(0);
    std::optional<ConnectionLease> held;
    std::optional<PromptTurn> turn;
    co_await start_held_turn(pool, "discord:hung", held, turn);
    // With an age limit of 0 any idle session would go, so what protects this one is the open
    // turn.
    co_await pool->cleanup_idle(0);  // busy and not yet hung: kept
    EXPECT_EQ((co_await pool->view()).connections.size(), 1u);

    // 1100 ms is just more than the one second after which the turn counts as hung.
    co_await base::time::sleep_for(base::time::real_clock(), 1100ms);
    co_await pool->cleanup_idle(0);
    auto v = co_await pool->view();
    EXPECT_TRUE(v.connections.empty());
    EXPECT_TRUE(v.mapping.empty());  // forgotten
    EXPECT_TRUE(v.permits.empty());
    // The slot is free again although the test still holds the lease, so a stuck turn cannot keep
    // other sessions out.
    EXPECT_EQ(v.free_permits, 10u);
    // The turn still holds the connection; the group goes after the delay.
    EXPECT_TRUE(held->connection().alive());
    // The group is killed force_kill_delay after the eviction, 300 ms in the fixture, so the
    // connection is polled and not checked at once.
    CO_ASSERT_TRUE(eventually([&] { return !held->connection().alive(); }));
    // The cancel line went first.
    EXPECT_TRUE(eventually([&] { return received("session/cancel").size() == 1u; }));
  });
  wait_for_stopping_agents();
  EXPECT_FALSE(process_exists(pid));
  auto l = logs();
  EXPECT_TRUE(has_line(l, "force-evicting hung session"));
  EXPECT_TRUE(has_line(l, "reason=hung"));
}

// Here the turn is removed because its cancel had no effect within stop_grace; hung_after_secs is
// left as it was.
TEST_F(PoolTest, ATurnThatIgnoresItsCancelIsForceEvicted) {
  write_script(json::object{{"prompt", "ignore_cancel"}});
  run([&]() -> asio::awaitable<void> {
    auto s = settings();
    s.timeouts.stop_grace = 300ms;
    auto pool = make_pool(s);
    co_await pool->get_or_create("discord:stubborn", no_dir, no_servers, no_meta);
    std::optional<ConnectionLease> held;
    std::optional<PromptTurn> turn;
    co_await start_held_turn(pool, "discord:stubborn", held, turn);
    co_await base::time::sleep_for(base::time::real_clock(), 50ms);
    // Taken from the pool's own clock just before the cancel, so it can be compared with the stop
    // time the pool records.
    const auto before = pool->clock().now_steady();
    co_await pool->cancel_session("discord:stubborn");
    EXPECT_TRUE(co_await pool->stopped_since("discord:stubborn", before));
    // A moment after the stop gives false: the question is whether a stop happened at or after the
    // given time.
    EXPECT_FALSE(co_await pool->stopped_since("discord:stubborn", pool->clock().now_steady() + 1ms));
    auto snap = co_await pool->execution_snapshot("discord:stubborn");
    EXPECT_EQ(snap.at("operation").as_string(), "cancelling");
    co_await pool->cleanup_idle(0);  // 300 ms have not passed
    EXPECT_EQ((co_await pool->view()).connections.size(), 1u);
    // 450 ms is longer than the 300 ms grace set above, so the next cleanup may act.
    co_await base::time::sleep_for(base::time::real_clock(), 450ms);
    co_await pool->cleanup_idle(0);
    EXPECT_TRUE((co_await pool->view()).connections.empty());
    CO_ASSERT_TRUE(eventually([&] { return !held->connection().alive(); }));
  });
  EXPECT_TRUE(has_line(logs(), "reason=stop ignored"));
}

TEST_F(PoolTest, AnAgentThatIgnoresItsCancelIsStoppedAndTheNextPromptRestoresItsSession) {
  write_script(json::object{{"prompt", "ignore_cancel"}});
  int pid = 0;
  run([&]() -> asio::awaitable<void> {
    // The default stop_grace of 30 seconds stays in force, so the agent ends because of the
    // explicit stop and not because a grace ran out.
    auto pool = make_pool();
    co_await pool->get_or_create("acp:acp_stubborn", no_dir, no_servers, no_meta);
    const auto sid = (co_await pool->view()).mapping.at("acp:acp_stubborn");
    pid = pids().at(0);
    std::optional<ConnectionLease> held;
    std::optional<PromptTurn> turn;
    co_await start_held_turn(pool, "acp:acp_stubborn", held, turn);
    co_await pool->cancel_session("acp:acp_stubborn");

    EXPECT_TRUE(co_await pool->stop_unresponsive_session("acp:acp_stubborn"));
    // The turn still holds its connection, yet the group goes now.
    CO_ASSERT_TRUE(eventually([&] { return !process_running(pid); }));
    auto v = co_await pool->view();
    EXPECT_TRUE(v.connections.empty()) << "the stopped agent still serves the key";
    EXPECT_EQ(v.suspended.count("acp:acp_stubborn"), 1u) << "the session is not kept for a restore";
    // Unlike a forced eviction, this stop keeps the id, and the next prompt can continue the same
    // session.
    EXPECT_EQ(v.mapping.at("acp:acp_stubborn"), sid);
    EXPECT_EQ(v.free_permits, 10u) << "the stopped session keeps its pool slot";
    EXPECT_FALSE(co_await pool->stop_unresponsive_session("acp:acp_stubborn")) << "nothing left to stop";
    // The turn goes before the lease because it was made from the leased connection.
    turn.reset();
    held.reset();

    // The next prompt restores the session on a new agent.
    const bool fresh = co_await pool->get_or_create("acp:acp_stubborn", no_dir, no_servers, no_meta);
    EXPECT_FALSE(fresh);
    auto loads = received("session/load");
    CO_ASSERT_TRUE(loads.size() == 1u);
    EXPECT_EQ(loads[0].at("params").at("sessionId").as_string(), sid);
    // The load came from another process, so the session really moved to a new agent.
    EXPECT_NE(static_cast<int>(loads[0].at("_pid").as_int64()), pid);
  });
  EXPECT_TRUE(has_line(logs(), "stopping an agent that ignored session/cancel"));
}

// Follows one key through cancel, suspend, restore and reset, and checks after each step what the
// pool still holds for it in memory and on disk.
TEST_F(PoolTest, ResetSuspendAndCancel) {
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    const std::string key = "telegram:r";
    json::value meta = json::parse(R"({"velmar-ext/workingDir":"PLACEHOLDER","velmar-ext/credentials":{"API_KEY":"k1"}})");
    meta.as_object()["velmar-ext/workingDir"] = (dir / "wd").string();
    const std::optional<json::value> m = meta;
    co_await pool->get_or_create(key, no_dir, no_servers, m);
    auto v = co_await pool->view();
    EXPECT_EQ(v.working_dirs.at(key), (dir / "wd").string());
    const auto cred_dir = session_credentials_dir(pool->credentials_root(), key);
    EXPECT_EQ(test::read_file(cred_dir / "API_KEY"), "k1");
    EXPECT_EQ(starts().at(0).at("cwd").as_string(), (dir / "wd").string());
    // The agent gets the path of the credentials directory in its environment; the value itself is
    // in the file API_KEY.
    EXPECT_EQ(starts().at(0).at("env").at("VELMAR_CREDENTIALS_DIR").as_string(), cred_dir.string());

    // Cancel twice without agent activity between: the first stop time stays.
    co_await pool->cancel_session(key);
    v = co_await pool->view();
    const auto first_stop = v.stop_times.at(key);
    co_await pool->cancel_session(key);
    v = co_await pool->view();
    // The second cancel may move cancel_times but not stop_times, so the time waited for the agent
    // counts from the first request.
    EXPECT_EQ(v.stop_times.at(key), first_stop);
    EXPECT_GE(v.cancel_times.at(key), first_stop);
    // Both cancels still reach the agent; only the recorded stop time is kept from the first.
    EXPECT_TRUE(eventually([&] { return received("session/cancel").size() == 2u; }));

    // Cancel of a key without an agent: recorded, then refused.
    std::string err;
    try {
      co_await pool->cancel_session("acp:sess_secret");
    } catch (const base::Error& e) {
      err = e.message();
    }
    EXPECT_EQ(err, "no session for thread acp:" + hash_tag("secret"));
    // The cancel is recorded even though the call throws, so a cancel that arrives while no agent
    // runs is not lost.
    EXPECT_TRUE((co_await pool->view()).cancel_times.contains("acp:sess_secret"));

    // Suspend keeps the id and the permit, stops the agent.
    const auto sid = v.mapping.at(key);
    co_await pool->suspend_session(key);
    v = co_await pool->view();
    EXPECT_TRUE(v.connections.empty());
    // A suspended key keeps its slot here, whereas eviction and idle cleanup give the slot back.
    EXPECT_EQ(v.permits, std::vector<std::string>{key});
    EXPECT_EQ(v.suspended.at(key), sid);
    EXPECT_EQ(v.working_dirs.at(key), (dir / "wd").string());

    // Restore, then reset: everything goes, the credentials too.
    co_await pool->get_or_create(key, no_dir, no_servers, no_meta);
    co_await pool->reset_session(key);
    v = co_await pool->view();
    EXPECT_TRUE(v.connections.empty());
    EXPECT_TRUE(v.permits.empty());
    EXPECT_TRUE(v.mapping.empty());
    EXPECT_TRUE(v.suspended.empty());
    EXPECT_TRUE(v.working_dirs.empty());
    EXPECT_TRUE(v.session_meta.empty());
    EXPECT_FALSE(fs::exists(cred_dir));
    // Reset also removes the key from both saved files; otherwise the next pool would bring the
    // session back.
    EXPECT_EQ(test::read_file(state_dir() / "thread_map.json"), "{}");
    EXPECT_EQ(test::read_file(state_dir() / "session_meta.json"), "{}");

    // A key the pool holds nothing of writes neither file (each write is
    // synced; a burst of closes of unprompted sessions waited on them).
    fs::remove(state_dir() / "thread_map.json");
    fs::remove(state_dir() / "session_meta.json");
    err.clear();
    try {
      co_await pool->reset_session("discord:unknown");
    } catch (const base::Error& e) {
      err = e.message();
    }
    EXPECT_EQ(err, "no session for thread discord:unknown");
    EXPECT_FALSE(fs::exists(state_dir() / "thread_map.json")) << "an unknown key's reset wrote the mapping";
    EXPECT_FALSE(fs::exists(state_dir() / "session_meta.json")) << "an unknown key's reset wrote the metadata";
  });
  wait_for_stopping_agents();
  for (int pid : pids()) EXPECT_FALSE(process_exists(pid));
  auto l = logs();
  EXPECT_TRUE(has_line(l, "session reset"));
  EXPECT_TRUE(has_line(l, "agent lost its session, restoring it"));
}

TEST_F(PoolTest, ResetDuringATurnKillsTheGroupAfterTheGrace) {
  write_script(json::object{{"prompt", "ignore_cancel"}});
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    co_await pool->get_or_create("discord:t", no_dir, no_servers, no_meta);
    std::optional<ConnectionLease> held;
    std::optional<PromptTurn> turn;
    co_await start_held_turn(pool, "discord:t", held, turn);
    // The reset returns while the turn still holds its connection. The key is given up at once,
    // and the process group follows after the delay.
    co_await pool->reset_session("discord:t");
    EXPECT_TRUE(held->connection().alive());  // the turn keeps its connection
    CO_ASSERT_TRUE(eventually([&] { return !held->connection().alive(); }));
  });
}

TEST_F(PoolTest, ShutdownWithABusyTurnLeavesNoAgentAndRefusesNewStarts) {
  // The agent neither finishes its prompt nor gives way to a termination request, so shutdown has
  // to use force to leave nothing behind.
  write_script(json::object{{"prompt", "hang"}, {"ignore_term", true}});
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    co_await pool->get_or_create("discord:a", no_dir, no_servers, no_meta);
    co_await pool->get_or_create("discord:b", no_dir, no_servers, no_meta);
    std::optional<ConnectionLease> held;
    std::optional<PromptTurn> turn;
    co_await start_held_turn(pool, "discord:a", held, turn);
    const auto t0 = std::chrono::steady_clock::now();
    co_await pool->shutdown();
    // The held lease would block a shutdown that waits for its turns. The bound shows that the
    // wait for a busy session is limited; the fixture sets it to 500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    auto saved = load_mapping(state_dir() / "thread_map.json");
    EXPECT_EQ(saved.size(), 2u);  // the busy one too
    std::string err;
    try {
      co_await pool->get_or_create("discord:c", no_dir, no_servers, no_meta);
    } catch (const SessionStartError& e) {
      err = e.message();
    }
    EXPECT_EQ(err, "pool is shutting down");
    held.reset();
    turn.reset();
  });
  wait_for_stopping_agents();
  // Two agents in all: the refused key "discord:c" did not start a third.
  EXPECT_EQ(pids().size(), 2u);
  for (int pid : pids()) EXPECT_FALSE(process_exists(pid)) << pid;
}

TEST_F(PoolTest, ContextChangeRespawnsAnIdleSession) {
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    const std::string key = "acp:ctx";
    std::vector<json::value> a{json::parse(R"({"name":"a","type":"http","url":"http://127.0.0.1:1","headers":[]})")};
    co_await pool->get_or_create(key, no_dir, a, no_meta);
    const auto sid = (co_await pool->view()).mapping.at(key);
    // Only the headers differ: same agent.
    std::vector<json::value> a2{json::parse(
        R"({"name":"a","type":"http","url":"http://127.0.0.1:1","headers":[{"name":"Authorization","value":"x"}]})")};
    // Headers are left out of the comparison of servers. A renewed authorization value must not
    // cost the session its agent.
    EXPECT_FALSE(co_await pool->get_or_create(key, no_dir, a2, no_meta));
    EXPECT_EQ(pids().size(), 1u);
    // A new server: the session moves to a new agent, which loads it.
    auto ab = a;
    ab.push_back(json::parse(R"({"name":"b","type":"http","url":"http://127.0.0.1:2","headers":[]})"));
    EXPECT_FALSE(co_await pool->get_or_create(key, no_dir, ab, no_meta));
    EXPECT_EQ(pids().size(), 2u);
    auto loads = received("session/load");
    CO_ASSERT_TRUE(loads.size() == 1u);
    EXPECT_EQ(loads[0].at("params").at("sessionId").as_string(), sid);
    // The new agent gets the full list, the old server and the added one, together with the load.
    EXPECT_EQ(loads[0].at("params").at("mcpServers").as_array().size(), 2u);
    auto v = co_await pool->view();
    EXPECT_EQ(v.mapping.at(key), sid);
    EXPECT_EQ(v.mcp_servers.at(key).size(), 2u);

    // Another environment in the metadata moves it once more; the same
    // environment again does not.
    const std::optional<json::value> env = json::parse(R"({"claudeCode":{"options":{"env":{"X":"1"}}}})");
    EXPECT_FALSE(co_await pool->get_or_create(key, no_dir, no_servers, env));
    // Starts so far: one for the first open, one for the added server and one for the environment.
    EXPECT_EQ(pids().size(), 3u);
    EXPECT_FALSE(co_await pool->get_or_create(key, no_dir, no_servers, env));
    EXPECT_EQ(pids().size(), 3u);
    // Two loads for three agents: the first agent created the session and the other two loaded it.
    EXPECT_EQ(received("session/load").size(), 2u);
  });
  wait_for_stopping_agents();
  EXPECT_FALSE(process_exists(pids().at(0)));  // the old agent went
  EXPECT_TRUE(has_line(logs(), "MCP servers or env changed, respawning idle session"));
}

TEST_F(PoolTest, FailedLoadFallsBackToANewSessionWithTheExpiredNotice) {
  run([&]() -> asio::awaitable<void> {
    fs::create_directories(state_dir());
    test::write_file(state_dir() / "thread_map.json", R"({"discord:old":"sess_gone"})");
    // Agents started from here on refuse session/load, so the saved id cannot be restored.
    write_script(json::object{{"load_error", true}});
    auto pool = make_pool();
    // The result is false although a new session had to be created. The caller learns of the loss
    // from session_expired on the connection.
    EXPECT_FALSE(co_await pool->get_or_create("discord:old", no_dir, no_servers, no_meta));
    auto v = co_await pool->view();
    EXPECT_NE(v.mapping.at("discord:old"), "sess_gone");
    {
      auto lease = co_await pool->lease_connection("discord:old");
      EXPECT_TRUE(lease.connection().session_expired);
    }
    // Restore only refuses instead.
    co_await pool->suspend_session("discord:old");
    std::string err;
    try {
      // This call promises the saved session or nothing. Where get_or_create falls back to a new
      // one, it reports an error.
      co_await pool->restore_for_config("discord:old", no_servers, no_meta);
    } catch (const base::Error& e) {
      err = e.message();
    }
    EXPECT_EQ(err, "Could not restore the saved native session");
    err.clear();
    try {
      co_await pool->restore_for_config("discord:never", no_servers, no_meta);
    } catch (const base::Error& e) {
      err = e.message();
    }
    // A key with no saved id gets its own message, distinct from a restore that was tried and
    // failed.
    EXPECT_EQ(err, "No saved native session to restore");
  });
  auto l = logs();
  EXPECT_TRUE(has_line(l, "session/load failed, creating new session"));
  // The state directory made by the test is open to others: warned about, left alone.
  EXPECT_TRUE(has_line(l, "state directory is accessible by other users"));
  struct stat sb {};
  ASSERT_EQ(::stat(state_dir().c_str(), &sb), 0);
  // Some of the group or other permission bits must still be set: the pool does not change a
  // directory that it did not create.
  EXPECT_NE(sb.st_mode & 077, 0u);  // not tightened
}


// Made to be spawned, so the parameters come by value and the arguments live in its own frame. The
// first counter rises only for a new session, the second for each open that completes.
asio::awaitable<void> open_one(std::shared_ptr<SessionPool> pool, std::string key, std::shared_ptr<std::atomic<int>> fresh,
                               std::shared_ptr<std::atomic<int>> done) {
  std::optional<std::string> wd;
  std::vector<json::value> servers;
  std::optional<json::value> meta;
  if (co_await pool->get_or_create(key, wd, servers, meta)) ++*fresh;
  ++*done;
}

// The restore's log line names the method the connection sent.
TEST_F(PoolTest, TheRestoreLogNamesTheMethodSent) {
  const struct {
    bool resume, fails;
    std::string_view line;
  } rows[] = {
      {false, false, "session resumed via session/load"},
      {true, false, "session resumed via session/resume"},
      {false, true, "session/load failed, creating new session"},
      {true, true, "session/resume failed, creating new session"},
  };
  fs::create_directories(state_dir());
  for (const auto& row : rows) {
    // Written again for each row, because a failed restore replaces the saved id with that of the
    // new session.
    test::write_file(state_dir() / "thread_map.json", R"({"discord:saved":"sess_saved"})");
    write_script(json::object{{"resume", row.resume}, {"load_error", row.fails}});
    run([&]() -> asio::awaitable<void> {
      auto pool = make_pool();
      (void)co_await pool->get_or_create("discord:saved", no_dir, no_servers, no_meta);
      co_await pool->shutdown();
    });
    // The agents of one row must be gone before the next row changes the script and the state
    // file.
    wait_for_stopping_agents();
  }
  const auto l = logs();
  for (const auto& row : rows) {
    // Each text must appear exactly once over all four rows, so a line that names the wrong method
    // fails two of the counts.
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [&](const std::string& line) { return line.find(row.line) != std::string::npos; }), 1)
        << row.line;
  }
  EXPECT_EQ(received("session/resume").size(), 2u);
  // Two rows use each method. The row whose resume fails goes straight to a new session; trying a
  // load after it would make this 3.
  EXPECT_EQ(received("session/load").size(), 2u);
}

// Several opens of one key at the same time must end in one session, while another key goes ahead
// on its own.
TEST_F(PoolTest, TwoRequestsForOneKeyShareTheGate) {
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    auto fresh = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; ++i) base::async::spawn(rt.executor(), open_one(pool, "discord:same", fresh, done), "open");
    base::async::spawn(rt.executor(), open_one(pool, "discord:other", fresh, done), "open");
    // Four opens that include starting Node can take a while on a busy machine, hence the longer
    // limit of 15 seconds.
    CO_ASSERT_TRUE(eventually([&] { return done->load() == 4; }, 15000ms));
    // Of the three opens for "discord:same" one creates the session and two find it there;
    // "discord:other" adds the second fresh result.
    EXPECT_EQ(fresh->load(), 2);  // one per key
    EXPECT_EQ(pids().size(), 2u);
    auto v = co_await pool->view();
    EXPECT_EQ(v.connections.size(), 2u);
    EXPECT_EQ(v.permits.size(), 2u);
    EXPECT_EQ(v.free_permits, 8u);
    EXPECT_EQ(v.gates, (std::vector<std::string>{"discord:other", "discord:same"}));
  });
}

// Opens and resets groups of keys repeatedly. The gates and records must fall back to those of the
// one live session each time, or they would grow with every key ever used.
TEST_F(PoolTest, AKeyWithoutASessionKeepsNoGate) {
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    co_await pool->get_or_create("discord:keep", no_dir, no_servers, no_meta);
    const std::vector<std::string> live{"discord:keep"};
    for (int round = 0; round < 3; ++round) {
      std::vector<std::string> keys;
      for (int i = 0; i < 4; ++i) keys.push_back("discord:r" + std::to_string(round) + "-" + std::to_string(i));
      for (const auto& k : keys) co_await pool->get_or_create(k, no_dir, no_servers, no_meta);
      const auto opened = co_await pool->view();
      // The session that stays and the four of this round make five.
      CO_ASSERT_TRUE(opened.gates.size() == 5u);
      for (const auto& k : keys) co_await pool->reset_session(k);
      auto v = co_await pool->view();
      EXPECT_EQ(v.gates, live) << "round " << round;
      EXPECT_EQ(v.records, 1u) << "round " << round;
      EXPECT_EQ(co_await pool->execution_session_keys(), live) << "round " << round;
    }

    // A failed open leaves nothing behind either.
    write_script(json::object{{"new_error", true}});
    bool failed = false;
    try {
      co_await pool->get_or_create("discord:fails", no_dir, no_servers, no_meta);
    } catch (const SessionStartError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    auto v = co_await pool->view();
    EXPECT_EQ(v.gates, live);
    EXPECT_EQ(v.records, 1u);

    // A suspended session keeps its gate: it is restored under it.
    co_await pool->suspend_session("discord:keep");
    EXPECT_EQ((co_await pool->view()).gates, live);
    // The suspended key is still listed, unlike a key that was reset.
    EXPECT_EQ(co_await pool->execution_session_keys(), live);
  });
}

// An agent that asks for sign-in on session/new is not started again for
// every session within the wait: each gets its answer. Other refusals are
// not held.
TEST_F(PoolTest, AnAgentThatAsksForSignInIsNotStartedAgainForAWhile) {
  const struct {
    const char* fault;
    std::int32_t code;
    const char* message;
    bool held;
  } rows[] = {
      {"an agent started again for every session while it needs sign-in", -32000, "Authentication required", true},
      {"any refusal held", -32603, "cannot create", false},
      {"a -32000 without the words held", -32000, "rate limited", false},
  };
  for (const auto& row : rows) {
    // Removes the reports of the previous row, so that starts() counts this row alone.
    fs::remove(dump_path());
    write_script(json::object{{"new_error", json::object{{"code", row.code}, {"message", row.message}}}});
    base::time::ManualClock clock(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
    auto s = settings();
    s.clock = &clock;
    // The wait is measured on the manual clock, so the test can step past ten seconds without
    // sleeping.
    s.timeouts.sign_in_wait = 10'000ms;
    run([&]() -> asio::awaitable<void> {
      auto pool = make_pool(s);
      // Gives the RPC code of a refused open, or nothing if the open succeeded or failed without
      // an RPC error. The key is taken by value so that it lives in the coroutine's frame.
      const auto refusal = [&](std::string key) -> asio::awaitable<std::optional<std::int32_t>> {
        try {
          (void)co_await pool->get_or_create(key, no_dir, no_servers, no_meta);
        } catch (const SessionStartError& e) {
          const auto& rpc = e.request_error() ? e.request_error()->rpc_error() : std::nullopt;
          co_return rpc ? std::optional<std::int32_t>(rpc->code) : std::nullopt;
        }
        co_return std::nullopt;
      };
      EXPECT_EQ(co_await refusal("discord:a"), row.code) << row.fault;
      EXPECT_EQ(co_await refusal("discord:b"), row.code) << row.fault << ": the answer within the wait";
      // The first open starts one agent. A held refusal answers the second key without another
      // start, so the count stays 1; otherwise the second key starts its own and it is 2.
      EXPECT_EQ(starts().size(), row.held ? 1u : 2u) << row.fault;
      clock.advance(10'001ms);
      EXPECT_EQ(co_await refusal("discord:c"), row.code) << row.fault;
      // 10,001 ms is one past the wait, so the third key starts an agent in each row: 1 + 1 = 2 if
      // held, 2 + 1 = 3 if not.
      EXPECT_EQ(starts().size(), row.held ? 2u : 3u) << row.fault << ": the wait is over";
      co_await pool->shutdown();
    });
    wait_for_stopping_agents();
    pools_.clear();  // before its clock goes
  }
}

// A session without a turn can still be in use, because of a recent relay or an open permission
// request. Both must hold off cleanup, each for a limited time.
TEST_F(PoolTest, RelaysAndPermissionWaitsProtectIdleSessions) {
  run([&]() -> asio::awaitable<void> {
    auto s = settings();
    s.timeouts.relay_guard = 300ms;
    s.hung_after_secs = 1;
    auto pool = make_pool(s);
    co_await pool->get_or_create("discord:relay", no_dir, no_servers, no_meta);
    co_await pool->get_or_create("discord:perm", no_dir, no_servers, no_meta);
    {
      auto a = co_await pool->lease_connection("discord:relay");
      // The lease is returned at the end of the scope, so what protects the session afterwards is
      // the mark and not the lock.
      a.connection().activity()->mark_agent_relay();
    }
    {
      auto b = co_await pool->lease_connection("discord:perm");
      b.connection().activity()->begin_agent_permission_wait();
    }
    // With an age limit of 0 both sessions would go if the marks did not protect them.
    co_await pool->cleanup_idle(0);
    EXPECT_EQ((co_await pool->view()).connections.size(), 2u);
    // 400 ms is longer than the relay guard of 300 ms but shorter than the one second that limits
    // the permission wait, so only the relay session goes.
    co_await base::time::sleep_for(base::time::real_clock(), 400ms);
    co_await pool->cleanup_idle(0);
    const std::vector<std::string> left{"discord:perm"};
    EXPECT_EQ((co_await pool->view()).connections, left);
    // Together with the earlier pause that makes at least 1100 ms, which is past the one second,
    // and the permission wait no longer protects its session.
    co_await base::time::sleep_for(base::time::real_clock(), 700ms);
    co_await pool->cleanup_idle(0);
    EXPECT_TRUE((co_await pool->view()).connections.empty());

    // An empty pool still writes its map at shutdown.
    auto other = settings();
    other.state_dir = dir / "home3" / ".velmar";
    auto empty = make_pool(other);
    co_await empty->shutdown();
    EXPECT_EQ(test::read_file(other.state_dir / "thread_map.json"), "{}");
    struct stat sb {};
    EXPECT_EQ(::stat(other.state_dir.c_str(), &sb), 0);
    // The pool made this directory itself, and it is open to its owner alone.
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
  });
}

}  // namespace
}  // namespace velmar::core::acp::pooltest
