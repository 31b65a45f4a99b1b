// The auth.json forms as the other programs sharing the file write them,
// the written form, stale pending logins and the lock names.
#include "mcp/src/auth/auth_file.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/json/write.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::mcp::auth {
namespace {

namespace bj = boost::json;

// The entries of a parsed text, each as "key=form:json".
std::string describe(const AuthMap& map) {
  std::string out;
  for (const auto& [key, entry] : map) {
    // The three forms are told apart by the variant alternative the entry holds, so the label
    // shows which form the parser chose. Whatever is neither a TokenStore nor a PendingPasteLogin
    // falls through to "login".
    const char* form = std::holds_alternative<TokenStore>(entry)          ? "legacy"
                       : std::holds_alternative<PendingPasteLogin>(entry) ? "pending"
                                                                          : "login";
    if (!out.empty()) out += " ";
    // The entry goes through entry_to_json, so a case checks the reading and the writing of a form
    // at once: a member read as unset has to come back as null or [] in the text.
    out += key + "=" + form + ":" + bj::serialize(entry_to_json(entry));
  }
  return out;
}

TEST(AuthFileForms, ReadAsTheOtherProgramsWriteThem) {
  // Only the members, without the braces, so the same text can stand as a whole file ("{" + legacy
  // + "}") or be spliced into an entry after another member. The second use gives an entry that
  // has a client_id as well as all the members of the older form, and it must still be read as
  // "legacy".
  const std::string legacy =
      R"("access_token":"a","refresh_token":"r","expires_at":5,"token_endpoint":"https://as/token","provider":"p")";
  struct Case {
    const char* fault;
    std::string text;
    std::string want;  // describe() of the result, or the error's beginning
    bool error;
  };
  // Each result here holds at most one entry. For the store key given twice, the expected text has
  // a single "k" with client_id "two"; had both entries been kept, describe() would have shown a
  // second part after a space.
  const Case cases[] = {
      {"the older whole-file form not read under its key", "{" + legacy + "}",
       R"(dever=legacy:{"access_token":"a","refresh_token":"r","expires_at":5,"token_endpoint":"https://as/token","provider":"p"})",
       false},
      {"a broken whole-file form not reported as that form", R"({"access_token":"a","refresh_token":"r"})",
       "Invalid auth.json (legacy format): ", true},
      {"a top-level array accepted", "[]", "Invalid auth.json: invalid type", true},
      {"a login's absent members not read as unset, or not all written back", R"({"x":{"client_id":"x"}})",
       R"(x=login:{"client_id":"x","token_response":null,"granted_scopes":[],"token_received_at":null})", false},
      {"the older form not tried first", R"({"x":{"client_id":"c",)" + legacy + "}}",
       R"(x=legacy:{"access_token":"a","refresh_token":"r","expires_at":5,"token_endpoint":"https://as/token","provider":"p"})",
       false},
      {"an entry of no form accepted", R"({"x":{"nothing":1}})",
       "Invalid auth.json: \"x\": data did not match any variant of untagged enum AuthEntry", true},
      {"a pending login without its start time not read as started at 0",
       R"({"p":{"verifier":"v","state":"s","token_url":"u","provider_name":"n"}})",
       R"(p=pending:{"verifier":"v","state":"s","token_url":"u","provider_name":"n","resource":null,"created_at":0})",
       false},
      {"a bearer type in another case not written \"bearer\", or the token endpoint's own members lost, or a "
       "member the form does not know kept",
       R"({"d":{"client_id":"c","stray":1,"token_response":{"access_token":"t","token_type":"Bearer","id_token":"i","expires_in":3600}}})",
       R"(d=login:{"client_id":"c","token_response":{"access_token":"t","token_type":"bearer","expires_in":3600,"id_token":"i"},"granted_scopes":[],"token_received_at":null})",
       false},
      {"a store key given twice not keeping the later entry", R"({"k":{"client_id":"one"},"k":{"client_id":"two"}})",
       R"(k=login:{"client_id":"two","token_response":null,"granted_scopes":[],"token_received_at":null})", false},
      {"a negative time taken as a time", R"({"k":{"client_id":"c","token_received_at":-1}})",
       "Invalid auth.json: \"k\": data did not match", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string got;
    try {
      got = describe(parse_auth_data(c.text));
    } catch (const base::Error& e) {
      // An error in a case that should parse ends the whole test here, because ASSERT returns from
      // the function; the message tells what the parser disliked.
      ASSERT_TRUE(c.error) << e.message();
      // rfind with position 0 can only match at the very start, so this is a prefix test. It lets
      // a case give just the stable beginning, such as "Invalid auth.json: invalid type", and
      // leave the rest of the message open.
      EXPECT_EQ(e.message().rfind(c.want, 0), 0u) << e.message();
      // After an expected error got is still empty, so the two checks below must be skipped.
      continue;
    }
    // Reached only when the text parsed; a case that wanted an error fails here and prints what
    // was read instead.
    ASSERT_FALSE(c.error) << got;
    EXPECT_EQ(got, c.want);
  }
}

TEST(AuthFileForms, WrittenPrettyInTheSharedMemberOrder) {
  // Catches: members written sorted (the other programs' readers do not
  // care, but their writers' diffs do), a newline after the last brace, or
  // a file another user could read.
  test::TempDir dir;
  // The "agent" directory does not exist yet, so the write has to create it; its mode is checked
  // further down.
  const auto path = dir.path() / "agent" / "auth.json";
  AuthMap map;
  StoredOAuthCredentials login;
  login.client_id = "cid";
  protocol::StoredTokenResponse tr;
  tr.access_token = "at";
  tr.token_type = "bearer";
  tr.expires_in = 3600;
  tr.refresh_token = "rt";
  tr.scope = "a b";
  login.token_response = tr;
  login.granted_scopes = {"a", "b"};
  login.token_received_at = 1700000000;
  map.emplace("docs", login);
  // Taken just before the write, because the counter belongs to the process and earlier writes may
  // have moved it already. Only the difference is compared.
  const auto before = TMP_COUNTER.load();
  write_auth_file(path, map);
  EXPECT_EQ(test::read_file(path), R"({
  "docs": {
    "client_id": "cid",
    "token_response": {
      "access_token": "at",
      "token_type": "bearer",
      "expires_in": 3600,
      "refresh_token": "rt",
      "scope": "a b"
    },
    "granted_scopes": [
      "a",
      "b"
    ],
    "token_received_at": 1700000000
  }
})");
  // The word struct is needed: the function stat hides the type of the same name.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a missing directory is made private";
  EXPECT_EQ(TMP_COUNTER.load(), before + 1);
  // Counts whatever lies in the new directory. One means auth.json alone: neither a temporary nor
  // a lock file stays behind after write_auth_file.
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1) << "the temporary left behind";
}

TEST(AuthFileForms, StalePendingLoginsGoAfterFifteenMinutes) {
  struct Case {
    const char* fault;
    std::uint64_t created_at;
    bool kept;
  };
  // A fixed time handed to gc_stale_pending, large enough that now - 901 does not wrap below zero.
  // With it, a login started at 9100 is kept and one started at 9099 goes. The future case starts
  // at 10050, where a plain unsigned now - created_at would wrap to a huge age and look stale.
  const std::uint64_t now = 10'000;
  const Case cases[] = {
      {"one 900 s old dropped (the bound is inclusive)", now - 900, true},
      {"one 901 s old kept", now - 901, false},
      {"one started in the future dropped", now + 50, true},
      {"one without a start time kept", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    AuthMap map;
    PendingPasteLogin p;
    p.created_at = c.created_at;
    map.emplace("pending", p);
    // Neither of these two carries a recent time, so they survive only if the collection looks at
    // the form of an entry before its age.
    map.emplace("login", StoredOAuthCredentials{"c", std::nullopt, {}, std::nullopt});
    map.emplace("legacy", TokenStore{"a", "r", 0, "u", "p"});
    gc_stale_pending(map, now);
    EXPECT_EQ(map.contains("pending"), c.kept);
    EXPECT_TRUE(map.contains("login") && map.contains("legacy")) << "other forms are never collected";
  }
}

TEST(AuthFileLocks, NamesStayBesideTheFile) {
  struct Case {
    const char* fault;
    std::string name;
    const char* want;  // empty: refused
  };
  // The name with NUL is built with an explicit length of 11: nine characters of "refresh.a", the
  // NUL and the "b". Without the length the string would end at the NUL and the case would test
  // the acceptable name "refresh.a".
  const Case cases[] = {
      {"the global lock named otherwise than the other programs name it", "global", "/h/a/auth.json.global.lock"},
      {"a refresh lock named otherwise", "refresh.docs", "/h/a/auth.json.refresh.docs.lock"},
      {"a name with a slash reaching another directory", "refresh.../../x", ""},
      {"a name with NUL cutting the path", std::string("refresh.a\0b", 11), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Stays empty when lock_path_for throws, which is how a refusal comes to equal the empty want.
    // An exception other than base::Error is not caught and fails the test.
    std::string got;
    try {
      got = lock_path_for("/h/a/auth.json", c.name).string();
    } catch (const base::Error&) {
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace velmar::mcp::auth
