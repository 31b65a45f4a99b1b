// The fixed parts of the shell connection: address, ids, launch and handshake
// lines, and the built-in trust anchors.

#include <set>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/crypto/hash.hpp"
#include "core/src/acp/bridge/bridge.hpp"
#include "core/src/acp/bridge/root_certs.hpp"
#include "core/src/acp/bridge/shell.hpp"

namespace velmar::core::bridge {
namespace {

TEST(ShellParams, ArnEncodingAndShellId) {
  EXPECT_EQ(percent_encode("arn:aws:bedrock-agentcore:us-west-2:123456789012:runtime/my_agent-1.v~2"),
            "arn%3Aaws%3Abedrock-agentcore%3Aus-west-2%3A123456789012%3Aruntime%2Fmy_agent-1.v~2");
  // Encoding works on bytes: é is two bytes in UTF-8 and becomes %C3%A9. A space becomes %20 and
  // not a plus sign, and a literal plus is escaped.
  EXPECT_EQ(percent_encode("a b+é"), "a%20b%2B%C3%A9");

  const std::string rsid = "vlm-session-00000001700000000000-0123456789abcdef0123456789abcdef";
  const std::string id = shell_id(rsid);
  EXPECT_EQ(id.size(), 20u);
  // Four characters of prefix and 16 hex digits of the hash make the 20 checked above.
  EXPECT_EQ(id, "vlm-" + base::crypto::sha256_hex(rsid).substr(0, 16));
  EXPECT_EQ(shell_id(rsid), id);  // the same runtime session, the same shell
  EXPECT_NE(shell_id(rsid + "x"), id);
}

TEST(ShellParams, LaunchAndHandshakeLines) {
  const std::string line = launch_line("kiro-cli acp");
  const std::string prefix =
      "stty -echo 2>/dev/null; mkdir -p /tmp/kiro-cli && cp -n /mnt/agent/.local/share/kiro-cli/data.sqlite3 "
      "/tmp/kiro-cli/ 2>/dev/null; export XDG_DATA_HOME=/tmp; exec ";
  // Pins the expected literal itself, so a slip while editing it shows up apart from a change in
  // launch_line.
  EXPECT_EQ(prefix.size(), 162u);
  EXPECT_EQ(line, prefix + "kiro-cli acp\n");
  // Compared byte for byte, so the order of the keys and the closing newline count too. The
  // end-to-end test expects these same lines in the runtime's log.
  EXPECT_EQ(initialize_line(),
            R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"velmar-agentcore-bridge","version":"0.8.5"},"protocolVersion":1}})"
            "\n");
  EXPECT_EQ(session_new_line(),
            R"({"id":1,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/home/agent","mcpServers":[]}})"
            "\n");
}

TEST(ShellParams, SessionIds) {
  EXPECT_EQ(acp_session_id(1700000000123), "agentcore-1700000000123");
  EXPECT_EQ(acp_session_id(0), "agentcore-0");
  std::set<std::string> seen;
  for (const std::string prefix : {"vlm-session-", "vlm-reconnect-"}) {
    for (int i = 0; i < 50; ++i) {
      const std::string id = runtime_session_id(prefix, 1700000000123);
      // The time is padded with zeros to 20 digits: 1700000000123 has 13, so seven zeros precede
      // it. A dash and 32 hex digits follow, which makes 65 characters for the first prefix and 67
      // for the second.
      ASSERT_EQ(id.size(), prefix.size() + 20 + 1 + 32) << id;
      EXPECT_EQ(id.substr(0, prefix.size() + 21), prefix + "00000001700000000123-");
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef", prefix.size() + 21), std::string::npos) << id;
      // The same millisecond in two bridges must not name the same runtime session.
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
  }
}

// One trailing dot is accepted, but an empty label inside the name, as in "a..b", is not.
// Underscores and bare IPv4 and IPv6 addresses pass.
TEST(ShellParams, ServerNames) {
  struct Case {
    const char* host;
    bool valid;
  } cases[] = {
      {"bedrock-agentcore.us-east-1.amazonaws.com", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"a_b.example", true},
      {"trailing.dot.", true},
      {"bad host!", false},
      {"", false},
      {"-lead.example", false},
      {"a..b", false},
      {"x.example/path", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_server_name(c.host), c.valid) << c.host;
  EXPECT_EQ(default_runtime_host("eu-central-1"), "bedrock-agentcore.eu-central-1.amazonaws.com");
}

TEST(ShellParams, BuiltInRootsAreTheOnlyTrust) {
  // Every committed certificate loads, and the store holds nothing else: the
  // host's trust store is never consulted.
  auto ctx = RuntimeShells::make_tls_context("");
  // The store and its object list belong to the context and are not freed here; ctx must outlive
  // their use.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  int certs = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // A store can hold revocation lists as well, so only certificates are counted. A root that
    // failed to load or an extra one would change the total.
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++certs;
  }
  EXPECT_EQ(static_cast<std::size_t>(certs), kRootCertCount);
  // Masked because the verify mode may have other flags set beside this one.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  // A CA file that cannot be read is an error; the context does not quietly fall back to the
  // built-in roots.
  EXPECT_THROW(RuntimeShells::make_tls_context("/nonexistent/ca.pem"), base::Error);
}

}  // namespace
}  // namespace velmar::core::bridge
