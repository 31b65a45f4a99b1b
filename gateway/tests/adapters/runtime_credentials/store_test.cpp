/*
 * Exercises the credential store and the state-directory helpers against real temporary
 * directories, with a clock moved by hand and a file writer that can be counted or made to fail.
 * Most cases open a store through the fixture, issue or import bindings, then compare what
 * authentication returns, what the store lists and the bytes of bindings.json. Revocation cases
 * run waiting coroutines on an io_context that the test polls itself, so a waiter moves only when
 * the test lets it. The closing cases cover interrupted writers: one plants leftover files by
 * name, the other forks a child and kills it while it writes.
 */
#include "gateway/src/adapters/runtime_credentials/store.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/error/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/log/log.hpp"
#include "base/time/rfc3339.hpp"
#include "gateway/src/adapters/runtime_credentials/state.hpp"
#include "test/support/env.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::runtime_credentials {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::time::parse_rfc3339;

// The logger is handed the address of lines, so the destructor takes it back before the vector is
// destroyed. Messages logged before construction are not seen, so declare it ahead of the call
// whose output matters.
struct Captured {
  std::vector<std::string> lines;
  Captured() { base::log::set_capture(&lines); }
  ~Captured() { base::log::set_capture(nullptr); }
  bool has(std::string_view needle) const {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

struct Writes {
  int count = 0;
  bool fail = false;
  // The returned function keeps a pointer to this object, so a store built with it must go first.
  FileWriter writer() {
    return [this](const std::filesystem::path& p, std::string_view b) {
      // Throws before the count and before the disk is touched, so a failed write leaves both the
      // old file bytes and count as they were.
      if (fail) throw base::Error("cannot write " + p.string() + ": No space left on device");
      ++count;
      write_private_atomic(p, b);
    };
  }
};

std::string sha(std::string_view s) { return base::crypto::sha256_hex(base::crypto::ByteView(s.data(), s.size())); }

// Waits on `revoked` in a coroutine of its own on `io`; cancelled and
// finished before it goes, so no waiter outlives it.
class Watcher {
 public:
  // Subscribes in the initializer list, ahead of the spawn, so a revocation sent before the
  // coroutine has first run still reaches rx_. The coroutine itself makes no progress until io is
  // polled.
  Watcher(asio::io_context& io, std::shared_ptr<CredentialStore> store, std::string binding)
      : io_(io), rx_(store->subscribe()) {
    // This handler runs however the coroutine ends and drops its exception. Cancellation therefore
    // sets ended_ alone, while done_ needs revoked to have returned normally.
    asio::co_spawn(io, run(std::move(store), std::move(binding)),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr) { ended_ = true; }));
  }
  // The coroutine and its completion handler both use members of this object, so they must finish
  // here. Emitting only requests the end; the loop then runs ready handlers until ended_ is set.
  // It also stops once poll_one finds nothing ready, so it cannot wait forever.
  ~Watcher() {
    signal_.emit(asio::cancellation_type::terminal);
    while (!ended_ && io_.poll_one() > 0) {
    }
  }
  bool done() const { return done_; }

 private:
  // The store and the binding id are taken by value because the coroutine frame outlives the
  // constructor call that passed them; references would dangle at the first suspension.
  asio::awaitable<void> run(std::shared_ptr<CredentialStore> store, std::string binding) {
    co_await store->revoked(rx_, std::move(binding));
    done_ = true;
  }
  asio::io_context& io_;
  std::optional<CredentialStore::Revocations> rx_;
  asio::cancellation_signal signal_;
  bool done_ = false;
  bool ended_ = false;
};

// The options carry the address of clock and a writer bound to writes, so each store must be
// destroyed before its fixture. Tests get this by declaring the fixture first. Advancing clock
// moves time for the stores already open on it.
struct Fixture {
  test::TempDir dir;
  base::time::ManualClock clock{parse_rfc3339("2025-03-01T12:00:00Z"), base::time::SteadyTime(1h)};
  Writes writes;
  StoreOptions options() { return StoreOptions{&clock, writes.writer()}; }
  // The second path is where the legacy password is looked for. A test that wants the import
  // writes auth-key into dir before calling this.
  std::shared_ptr<CredentialStore> open(std::optional<std::string> auth = std::nullopt,
                                        std::optional<std::string> control = std::nullopt) {
    return CredentialStore::open(dir.path(), dir / "auth-key", std::move(auth), std::move(control), options());
  }
  std::string file() const { return test::read_file(dir / "bindings.json"); }
};

// Follows one binding from creation through first use, then a second one through expiry. The first
// is activated before the clock moves, which is why the same 900 seconds remove only the second.
TEST(CredentialStore, PendingBindingsActivateOnFirstUseAndExpireAfter900Seconds) {
  Fixture f;
  auto store = f.open();
  EXPECT_FALSE(std::filesystem::exists(f.dir / "bindings.json")) << "nothing to write yet";
  BindingClient client;
  client.team_id = "T1";
  const auto issued = store->create_pending("Team \"one\"", client);
  for (const auto& [key, prefix] : {std::pair{issued.transport_key, kTransportKeyPrefix},
                                    std::pair{issued.control_key, kControlKeyPrefix}}) {
    // The length is 4 characters of prefix, 24 of binding id, 1 underscore at index 28 and 64
    // more: 4 + 24 + 1 + 64 = 93. Both keys carry the same binding id and differ in prefix.
    EXPECT_EQ(key.size(), 93u);
    EXPECT_EQ(key.substr(0, 4), prefix);
    EXPECT_EQ(key.substr(4, 24), issued.binding_id);
    EXPECT_EQ(key[28], '_');
  }
  // 900 seconds after 12:00:00 is 12:15:00.
  EXPECT_EQ(issued.pending_until, parse_rfc3339("2025-03-01T12:15:00Z"));
  // The whole file is compared, which also shows what is left out: no activatedAt or lastUsedAt
  // before first use, no unset client fields, and digests where the keys themselves might be
  // expected. The quotes in the label must come out escaped.
  EXPECT_EQ(f.file(), "[\n  {\n    \"id\": \"" + issued.binding_id +
                          "\",\n    \"label\": \"Team \\\"one\\\"\",\n    \"source\": \"pairing\",\n"
                          "    \"state\": \"pending\",\n    \"createdAt\": \"2025-03-01T12:00:00Z\",\n"
                          "    \"transportKeySha256\": \"" + sha(issued.transport_key) +
                          "\",\n    \"controlKeySha256\": \"" + sha(issued.control_key) +
                          "\",\n    \"client\": {\n      \"teamId\": \"T1\"\n    }\n  }\n]");
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "bindings.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A moment 100 ms off the clock shows that the time passed in is the one recorded, not the
  // clock's own. It also puts a fraction into the file, written as .100Z.
  const auto when = f.clock.now_system() + 100ms;
  // The second argument of Principal::binding tells which key was used: true for the control key,
  // false for the transport key. Either key activates the binding.
  EXPECT_EQ(store->authenticate_at(issued.control_key, when), Principal::binding(issued.binding_id, true));
  const auto b = store->get(issued.binding_id);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->state, BindingState::Active);
  EXPECT_EQ(b->activated_at, when);
  EXPECT_EQ(b->last_used_at, when);
  EXPECT_NE(f.file().find("\"activatedAt\": \"2025-03-01T12:00:00.100Z\""), std::string::npos) << f.file();
  // Parsing the file must give exactly what the store holds in memory, so activation has been
  // written out in full and not just updated in memory.
  EXPECT_EQ(read_bindings(f.file()), store->list());

  // A second pending binding is listed at 12:14:59 and gone at 12:15:00.
  const auto late = store->create_pending("late", {});
  f.clock.advance(899s);
  EXPECT_TRUE(store->get(late.binding_id));
  f.clock.advance(1s);
  EXPECT_FALSE(store->get(late.binding_id));
  // Once expired, the key is refused even though nobody revoked it, and by now the entry has left
  // the file too. The case does not tell which of the calls since the deadline rewrote the file.
  EXPECT_EQ(store->authenticate(late.transport_key), std::nullopt);
  EXPECT_EQ(f.file().find(late.binding_id), std::string::npos);
  EXPECT_TRUE(store->get(issued.binding_id)) << "active bindings never expire";
}

TEST(CredentialStore, DeploymentKeysComeFirstAndLastUseIsFlushedEvery300Seconds) {
  Fixture f;
  auto store = f.open(std::string("auth-key"), std::string(32, 'c'));
  EXPECT_EQ(store->authenticate(""), std::nullopt);
  EXPECT_EQ(store->authenticate("auth-key"), Principal::deployment(false));
  EXPECT_EQ(store->authenticate(std::string(32, 'c')), Principal::deployment(true));
  // A key that is one character short must not match as a prefix.
  EXPECT_EQ(store->authenticate("auth-ke"), std::nullopt);
  const auto issued = store->create_pending("t", {});
  ASSERT_TRUE(store->authenticate(issued.transport_key));  // activates: written
  // Taken after activation, which writes at 12:00:00. The use at 60 s adds no write; the one at 60
  // + 240 = 300 s adds exactly one, so the limit itself already counts as due.
  const int written = f.writes.count;
  f.clock.advance(60s);
  EXPECT_EQ(store->authenticate(issued.transport_key), Principal::binding(issued.binding_id, false));
  EXPECT_EQ(f.writes.count, written) << "within 300 s of the last write, last use stays in memory";
  // The list shows the new last use although the file still holds the older one. Between flushes
  // memory is ahead of the disk.
  EXPECT_EQ(store->list().at(0).last_used_at, f.clock.now_system());
  f.clock.advance(240s);
  ASSERT_TRUE(store->authenticate(issued.transport_key));
  EXPECT_EQ(f.writes.count, written + 1);
  EXPECT_EQ(read_bindings(f.file()).at(0).last_used_at, f.clock.now_system());
  // Empty deployment keys are absent, so the empty key still matches nothing.
  auto empty = CredentialStore::in_memory(std::string(), std::string(), f.options());
  EXPECT_EQ(empty->authenticate(""), std::nullopt);
}

TEST(CredentialStore, LegacyPasswordIsImportedOnceAndScopesNothing) {
  Fixture f;
  // The line end is stripped on import but the inner blank stays, so the digest below is taken
  // over the nine characters of "pass word".
  test::write_file(f.dir / "auth-key", "pass word\r\n");
  Captured log;
  auto store = f.open();
  EXPECT_TRUE(log.has("imported the legacy runtime password"));
  EXPECT_TRUE(log.has("legacy binding's keys are stored as fast SHA-256 digests"));
  const auto list = store->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "legacy");
  EXPECT_EQ(list[0].label, "Runtime password");
  EXPECT_EQ(list[0].source, BindingSource::LegacyPassword);
  EXPECT_EQ(list[0].state, BindingState::Active);
  EXPECT_EQ(list[0].transport_key_sha256, sha("pass word"));
  EXPECT_NE(f.file().find("\"source\": \"legacy-password\""), std::string::npos);
  const auto p = store->authenticate("pass word");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, Principal::binding("legacy", false));
  // A legacy binding has no session scope although it is a binding. An ordinary binding is scoped
  // to its own id, and a deployment principal has no scope either.
  EXPECT_EQ(p->session_scope(), std::nullopt);
  EXPECT_EQ(Principal::binding("abc", false).session_scope(), "abc");
  EXPECT_EQ(Principal::deployment(true).session_scope(), std::nullopt);
  // The derived control key: HMAC-SHA256 over the fixed label, keyed with the password.
  const auto mac = base::crypto::hmac_sha256(base::crypto::ByteView("pass word", 9),
                                             base::crypto::ByteView(kLegacyControlKeyLabel.data(), 25));
  EXPECT_EQ(store->authenticate(hex(base::crypto::ByteView(mac.data(), mac.size()))), Principal::binding("legacy", true));

  // The next start reads the file, not the password.
  test::write_file(f.dir / "auth-key", "changed");
  // bindings.json now exists, so this open must not import again: the changed password is refused
  // and the first one still works.
  auto again = f.open();
  EXPECT_EQ(again->authenticate("changed"), std::nullopt);
  EXPECT_TRUE(again->authenticate("pass word"));
}

TEST(CredentialStore, BindingsFileBytesAreExactAndReadBack) {
  // An empty list has no line breaks and no trailing newline.
  EXPECT_EQ(write_bindings({}), "[]");
  // The timestamps of the two bindings cover the fraction lengths the writer produces: none, then
  // .120, .123456 and .000000001, that is three, six or nine digits.
  Binding legacy;
  legacy.id = "legacy";
  legacy.label = "Runtime password";
  legacy.source = BindingSource::LegacyPassword;
  legacy.state = BindingState::Active;
  legacy.created_at = parse_rfc3339("2025-03-01T09:30:00Z");
  legacy.activated_at = parse_rfc3339("2025-03-01T09:30:00.120Z");
  legacy.transport_key_sha256 = "t";
  legacy.control_key_sha256 = "c";
  // Source and state are left at their defaults, which the expected text shows as pairing and
  // pending.
  Binding paired;
  paired.id = "0123456789abcdef01234567";
  paired.label = "Team \"A\"";
  paired.created_at = parse_rfc3339("2025-03-01T09:30:00.123456Z");
  paired.last_used_at = parse_rfc3339("2025-03-01T10:00:00.000000001Z");
  paired.transport_key_sha256 = "t2";
  paired.control_key_sha256 = "c2";
  paired.client.team_name = "A";
  paired.client.backend_origin = "https://b.example";
  const std::string want =
      "[\n"
      "  {\n"
      "    \"id\": \"legacy\",\n"
      "    \"label\": \"Runtime password\",\n"
      "    \"source\": \"legacy-password\",\n"
      "    \"state\": \"active\",\n"
      "    \"createdAt\": \"2025-03-01T09:30:00Z\",\n"
      "    \"activatedAt\": \"2025-03-01T09:30:00.120Z\",\n"
      "    \"transportKeySha256\": \"t\",\n"
      "    \"controlKeySha256\": \"c\",\n"
      "    \"client\": {}\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"0123456789abcdef01234567\",\n"
      "    \"label\": \"Team \\\"A\\\"\",\n"
      "    \"source\": \"pairing\",\n"
      "    \"state\": \"pending\",\n"
      "    \"createdAt\": \"2025-03-01T09:30:00.123456Z\",\n"
      "    \"lastUsedAt\": \"2025-03-01T10:00:00.000000001Z\",\n"
      "    \"transportKeySha256\": \"t2\",\n"
      "    \"controlKeySha256\": \"c2\",\n"
      "    \"client\": {\n"
      "      \"backendOrigin\": \"https://b.example\",\n"
      "      \"teamName\": \"A\"\n"
      "    }\n"
      "  }\n"
      "]";
  // Both directions are checked against the same literal. Writing must give these exact bytes, and
  // reading must restore equal values down to the nanosecond.
  EXPECT_EQ(write_bindings({legacy, paired}), want);
  EXPECT_EQ(read_bindings(want), (std::vector<Binding>{legacy, paired}));
}

// In order, the bad texts are an object instead of an array, an unknown state, an unknown source,
// a missing createdAt, a numeric id and a cut-off array. Any of them makes open throw rather than
// start with fewer bindings.
TEST(CredentialStore, FilesThatDoNotReadRefuseTheStore) {
  const char* bad[] = {
      "{}",
      R"([{"id":"a","label":"l","source":"pairing","state":"expired","createdAt":"2025-01-01T00:00:00Z","transportKeySha256":"t","controlKeySha256":"c"}])",
      R"([{"id":"a","label":"l","source":"other","state":"active","createdAt":"2025-01-01T00:00:00Z","transportKeySha256":"t","controlKeySha256":"c"}])",
      R"([{"id":"a","label":"l","source":"pairing","state":"active","transportKeySha256":"t","controlKeySha256":"c"}])",
      R"([{"id":1,"label":"l","source":"pairing","state":"active","createdAt":"2025-01-01T00:00:00Z","transportKeySha256":"t","controlKeySha256":"c"}])",
      "[",
  };
  for (const char* text : bad) {
    // A new directory for each text keeps one case from seeing another's files.
    Fixture f;
    test::write_file(f.dir / "bindings.json", text);
    EXPECT_THROW(f.open(), base::Error) << text;
  }
  Fixture f;
  test::write_file(f.dir / "auth-key", "pw");
  // This file departs from what the writer produces but must be accepted: an offset in the time, a
  // null lastUsedAt, an unknown member and no client.
  test::write_file(f.dir / "bindings.json",
                   R"([{"id":"a","label":"l","source":"pairing","state":"active","createdAt":"2025-01-01T02:00:00+02:00",)"
                   R"("lastUsedAt":null,"transportKeySha256":"t","controlKeySha256":"c","extra":true}])");
  auto store = f.open();
  const auto list = store->list();
  ASSERT_EQ(list.size(), 1u) << "no import when the file exists";
  // 02:00 at offset +02:00 is 00:00 UTC, so the offset is applied and not dropped.
  EXPECT_EQ(list[0].created_at, parse_rfc3339("2025-01-01T00:00:00Z"));
  EXPECT_EQ(list[0].client, BindingClient{});
  // An empty array still counts as an existing file. The auth-key file is present with a password,
  // yet nothing is imported.
  test::write_file(f.dir / "bindings.json", "[]");
  EXPECT_TRUE(f.open()->list().empty());
}

TEST(CredentialStore, RevokeReleasesSessionsAndWakesOnlyThatBindingsWatchers) {
  Fixture f;
  auto store = f.open();
  const auto a = store->create_pending("a", {});
  const auto b = store->create_pending("b", {});
  // Gives binding a a session, so that the later revocation has an owner entry to release.
  ASSERT_EQ(store->session_owners().claim("acp_s", a.binding_id, [](std::string_view) { return false; }),
            session_owners::ClaimOutcome::Owned);
  asio::io_context io;
  // Declared after io, so both watchers are destroyed before it; their destructors still need to
  // poll it.
  Watcher watch_a(io, store, a.binding_id), watch_b(io, store, b.binding_id);
  // Lets both coroutines start and suspend on their wait before anything is revoked.
  io.poll();
  EXPECT_FALSE(store->revoke("unknown"));
  // The failing attempt has to come before the successful one, since it shows that the binding is
  // kept when its removal cannot be written.
  f.writes.fail = true;
  EXPECT_THROW(store->revoke(a.binding_id), base::Error);
  EXPECT_TRUE(store->contains(a.binding_id)) << "a failed write keeps the binding";
  f.writes.fail = false;
  EXPECT_TRUE(store->revoke(a.binding_id));
  EXPECT_FALSE(store->revoke(a.binding_id));
  // Revoking does not resume the waiters by itself here; their coroutines continue only when io is
  // polled.
  io.poll();
  EXPECT_TRUE(watch_a.done());
  EXPECT_FALSE(watch_b.done());
  EXPECT_EQ(store->session_owners().owner("acp_s"), std::nullopt);
  EXPECT_EQ(f.file().find(a.binding_id), std::string::npos);
}

TEST(CredentialStore, ALaggingWatcherAsksWhetherItsBindingIsStillThere) {
  Fixture f;
  auto store = CredentialStore::in_memory(std::nullopt, std::nullopt, f.options());
  const auto mine = store->create_pending("mine", {});
  // The order of the two rounds matters: mine is created once, outside the loop, and its
  // revocation cannot be undone, so the round that keeps it comes first.
  for (const bool revoke_mine : {false, true}) {
    asio::io_context io;
    Watcher watcher(io, store, mine.binding_id);  // subscribed, not yet reading
    // The coroutine has not run yet, so 66 revocations of other bindings pile up unread. However
    // many of them the subscription kept, the watcher must go on waiting while mine exists and
    // finish once it is gone.
    for (int i = 0; i < 66; ++i) {
      const auto other = store->create_pending("y", {});
      store->revoke(other.binding_id);
    }
    if (revoke_mine) store->revoke(mine.binding_id);
    io.poll();
    EXPECT_EQ(watcher.done(), revoke_mine);
  }
  EXPECT_FALSE(std::filesystem::exists(f.dir / "bindings.json")) << "the in-memory store writes nothing";
}

TEST(RuntimeState, DirectoryFilesAndInstanceId) {
  test::TempDir dir;
  {
    // A value of blanks counts as no value, so the default under the home directory is used. The
    // next block shows that a value with other characters is taken as it stands, outer blanks
    // included.
    test::ScopedEnv d("VELMAR_RUNTIME_STATE_DIR", "   ");
    EXPECT_EQ(state_dir("/home/u"), "/home/u/.velmar-runtime");
  }
  {
    test::ScopedEnv d("VELMAR_RUNTIME_STATE_DIR", " /x ");
    EXPECT_EQ(state_dir("/home/u"), " /x ");
  }
  {
    test::ScopedEnv k("VELMAR_RUNTIME_LEGACY_KEY_FILE", std::nullopt);
    EXPECT_EQ(legacy_key_file("/s"), "/s/auth-key");
  }
  // Line-end characters are removed wherever they stand, so "a\nb" becomes "ab", and a file of
  // nothing else holds no key. Blanks are kept as a key, and a byte that is not valid UTF-8 makes
  // the file unusable.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"key\r\n", "key"}, {"a\nb", "ab"}, {"\n\n", std::nullopt}, {"  ", "  "}, {"\xff", std::nullopt}}) {
    test::write_file(dir / "k", text);
    const auto got = read_legacy_key(dir / "k");
    EXPECT_EQ(got ? std::optional<std::string>(got->first) : std::nullopt, want) << text;
  }
  EXPECT_FALSE(read_legacy_key(dir / "missing"));

  // Neither a nor b exists yet. The write creates them, with access for the owner alone.
  const auto nested = dir / "a" / "b" / "f.json";
  write_private_atomic(nested, "x");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary lies beside its target, named with a dot, the target's name, another dot and 12
  // characters. It belongs to the caller, who has to rename or remove it.
  const auto temp = write_private_temp(nested, "y");
  EXPECT_TRUE(temp.filename().string().starts_with(".f.json."));
  EXPECT_EQ(temp.filename().string().size(), std::string(".f.json.").size() + 12);
  std::filesystem::remove(temp);

  // The directory does not exist until the first call, which creates it and stores a new id. Later
  // calls must return the stored one.
  const auto state = dir / "state";
  const std::string first = load_instance_id(state);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(load_instance_id(state), first);
  // Blanks around a stored id are ignored, so a file edited by hand keeps its identity.
  test::write_file(state / "instance-id", "  " + first + "\n");
  EXPECT_EQ(load_instance_id(state), first);
  // With nothing but blanks there is no id to keep. A new one is made, a message is logged, and
  // the replacement is stored so that the next call returns it.
  test::write_file(state / "instance-id", " \n");
  Captured log;
  const std::string replaced = load_instance_id(state);
  EXPECT_EQ(replaced.size(), 36u);
  EXPECT_TRUE(log.has("runtime instance id file was blank"));
  EXPECT_EQ(load_instance_id(state), replaced);
  // Nothing but the id is left in the directory.
  std::size_t files = 0;
  // Each regular file adds one, so a temporary left over from any of the writes above would raise
  // the count past 1.
  for (const auto& e : std::filesystem::directory_iterator(state)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// Writers killed mid-write leave temporaries beside their files; the store
// removes the stale ones of bindings.json, instance-id and
// session-owners.json when it opens the directory, and nothing else.
TEST(CredentialStore, OpeningRemovesTheStaleTemporariesOfItsFiles) {
  test::TempDir tmp;
  const auto dir = tmp / "state";
  (void)CredentialStore::open(dir, std::nullopt, std::nullopt, std::nullopt, StoreOptions{});
  // The first flag says whether the file is older than the stale age, the second whether opening
  // must remove it. The text names what went wrong if the outcome differs. The name has to match
  // exactly: twelve lower-case hex digits after the name of one of the store's own files.
  const test::SweptFile cases[] = {
      {".bindings.json.0123456789ab", true, true, "the store's own form of bindings.json left"},
      {".instance-id.00aa11bb22cc", true, true, "the instance id's temporary left"},
      {".session-owners.json.velmar-tmp-0123456789ab", true, true, "the session ledger's temporary left"},
      {".bindings.json.0123456789ab.tmp", true, true, "the earlier form left"},
      {".bindings.json.fedcba987654", false, false, "a writer at work robbed of its file"},
      {".bindings.json.0123456789AB", true, false, "upper-case digits taken"},
      {".bindings.json.0123456789a", true, false, "a suffix of eleven digits taken"},
      {".other.json.0123456789ab", true, false, "another file's temporary taken"},
      {"notes", true, false, "an unrelated file taken"},
  };
  const auto open = [&] { (void)CredentialStore::open(dir, std::nullopt, std::nullopt, std::nullopt, StoreOptions{}); };
  // One second past the limit makes the old files just stale enough. An empty result means each
  // file met the fate its case expects.
  const auto wrong = test::wrong_fates(dir, cases, base::fs::kStaleTemporaryAge + 1s, open);
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// Where the writer of a child store is, as the parent sees it through a
// shared mapping: inside a file write or not, and how many it finished.
struct WriterProbe {
  std::atomic<int> in_write{0};
  std::atomic<std::uint64_t> finished{0};
};

// A writer killed at any moment leaves each file whole: the old bytes or
// the new ones, never a mix, and the store and the ledger open again.
// The child writes the store's files without pause, through the store's own
// writer wrapped in the probe; each round kills it as soon as it is inside a
// write. Labels 1 KiB long on 300 bindings make each bindings.json write
// large enough for the kill to land inside it, and the count of kills that
// did shows the rounds tested something.
TEST(CredentialStore, FilesSurviveTheWriterBeingKilledMidWrite) {
  test::TempDir tmp;
  const auto dir = tmp / "state";  // created by the store: 0700
  const std::string padding(1024, 'x');
  {
    // The block closes this store before the first fork, so no child inherits it. The 300 seeds
    // stay pending, so the rounds must fit within their 900 seconds; the waits below take at most
    // 10 × 20 = 200 seconds.
    auto store = CredentialStore::open(dir, std::nullopt, std::nullopt, std::nullopt, StoreOptions{});
    for (int i = 0; i < 300; ++i) (void)store->create_pending("seed " + std::to_string(i) + padding, {});
  }
  // The mapping must be shared: with a private one the child's stores would go to its own copy and
  // the parent would see nothing.
  void* shared = ::mmap(nullptr, sizeof(WriterProbe), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* probe = new (shared) WriterProbe;
  constexpr int kRounds = 10;
  int inside = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The previous child may have died with in_write at 1. Left standing, it would end the wait
    // below before the new child had begun a write.
    probe->in_write.store(0);
    probe->finished.store(0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this block, so it cannot run on into the parent's checks.
    if (child == 0) {
      // Creates and revokes bindings and claims sessions until killed.
      StoreOptions options;
      options.writer = [probe](const std::filesystem::path& path, std::string_view bytes) {
        // The flag is raised before the write and lowered after it, so a child killed in between
        // leaves it at 1.
        probe->in_write.store(1);
        write_private_atomic(path, bytes);
        probe->in_write.store(0);
        probe->finished.fetch_add(1);
      };
      auto store = CredentialStore::open(dir, std::nullopt, std::nullopt, std::nullopt, std::move(options));
      const auto idle = [](std::string_view) { return false; };
      for (std::uint64_t i = 1;; ++i) {
        const auto issued = store->create_pending("team " + std::to_string(round) + "." + std::to_string(i) + padding, {});
        (void)store->session_owners().claim("acp_" + std::to_string(round) + "_" + std::to_string(i),
                                            issued.binding_id, idle);
        // Every third binding is revoked, so the files are also written with entries removed. The
        // others stay and add to the list from round to round.
        if (i % 3 == 0) (void)store->revoke(issued.binding_id);
      }
    }
    // A few writes first, then the kill inside the next one.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (probe->finished.load() < 3 && std::chrono::steady_clock::now() < limit) ::usleep(100);
    while (probe->in_write.load() == 0 && std::chrono::steady_clock::now() < limit) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped, neither the files nor the probe change any more, so everything
    // read below is final.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The write may finish between the last look and the signal; the flag is then 0 and the round
    // does not count as a hit.
    if (probe->in_write.load() == 1) ++inside;
    std::shared_ptr<CredentialStore> reopened;
    ASSERT_NO_THROW(reopened = CredentialStore::open(dir, std::nullopt, std::nullopt, std::nullopt, StoreOptions{}));
    // The seeds are never revoked, so both the old and the new bytes hold at least 300 bindings.
    EXPECT_GE(reopened->list().size(), 300u) << "bindings were lost";
    // Reading and writing again must reproduce the file byte for byte, which a truncated or mixed
    // file would not.
    EXPECT_EQ(write_bindings(read_bindings(test::read_file(dir / "bindings.json"))), test::read_file(dir / "bindings.json"));
    ASSERT_NO_THROW((void)session_owners::SessionOwners::open(dir));
    struct stat st {};
    for (const char* name : {"bindings.json", "session-owners.json"}) {
      ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ::munmap(shared, sizeof(WriterProbe));
  RecordProperty("kills_inside_a_write", inside);
  // At least 5 of the 10 kills must have landed inside a write.
  EXPECT_GE(inside, kRounds / 2) << "too few kills landed inside a write for the rounds to show anything";
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_credentials
