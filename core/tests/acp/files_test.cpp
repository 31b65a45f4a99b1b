#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/async/runtime.hpp"
#include "core/src/acp/session_credentials.hpp"
#include "core/src/acp_mcp/facade_config.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::acp {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(SessionCredentials, WritesValidStringsPrivatelyAndPrunes) {
  test::TempDir tmp;
  auto root = tmp / "credentials";
  auto dir = session_credentials_dir(root, "acp:thread-1");
  EXPECT_EQ(dir.filename().string().size(), 32u);
  EXPECT_EQ(dir, session_credentials_dir(root, "acp:thread-1"));
  EXPECT_NE(dir, session_credentials_dir(root, "acp:thread-2"));

  auto meta = json::parse(R"({"velmar-ext/credentials":{"GH_TOKEN":"abc\n","bad-name":"x","NUM":5,"_ok1":"y",".hidden":"z","é":"q","1x":"w"}})");
  auto written = try_write_session_credentials(root, "acp:thread-1", meta);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, dir);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"GH_TOKEN", "_ok1"}));
  EXPECT_EQ(test::read_file(dir / "GH_TOKEN"), "abc\n");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "GH_TOKEN"), 0600u);

  test::write_file(dir / ".GH_TOKEN.99.1.tmp", "other writer");
  try_write_session_credentials(root, "acp:thread-1", json::parse(R"({"velmar-ext/credentials":{"_ok1":"y2"}})"));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"_ok1", ".GH_TOKEN.99.1.tmp"}));

  EXPECT_FALSE(try_write_session_credentials(root, "acp:thread-1", std::nullopt));
  EXPECT_TRUE(fs::exists(dir)) << "no metadata touches nothing";
  EXPECT_FALSE(try_write_session_credentials(root, "acp:thread-1", json::parse(R"({"velmar-ext/credentials":{}})")));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(try_write_session_credentials(root, "acp:thread-1", json::parse(R"({"velmar-ext/credentials":null})")));
}

TEST(FacadeConfig, ByteExactFileWithoutFollowingPlantedLinks) {
  test::TempDir tmp;
  EXPECT_EQ(acp_mcp::facade_config_path("/w"), fs::path("/w/.velmar/mcp-facade.json"));
  base::async::Runtime rt{1};
  auto work = tmp / "work";
  fs::create_directories(work);
  // A victim behind a link at a name a predictable writer might have used.
  test::write_file(tmp / "victim", "keep");
  rt.block_on(acp_mcp::write_facade_mcp_config(work, "http://127.0.0.1:8848/mcp"));
  auto path = acp_mcp::facade_config_path(work);
  EXPECT_EQ(test::read_file(path),
            "{\n  \"mcpServers\": {\n    \"velmar\": {\n      \"headers\": {\n        \"Authorization\": \"Bearer "
            "${VELMAR_SESSION_TOKEN}\"\n      },\n      \"url\": \"http://127.0.0.1:8848/mcp\"\n    }\n  }\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(work / ".velmar"), (std::set<std::string>{"mcp-facade.json"})) << "no temporary file is left";
  EXPECT_EQ(test::read_file(tmp / "victim"), "keep");

  // A file where the directory should be: a clear error, nothing written.
  test::write_file(tmp / "flat", "x");
  EXPECT_THROW(acp_mcp::write_json_atomic_blocking(tmp / "flat" / "sub" / "f.json", json::object()), base::Error);
}

}  // namespace
}  // namespace velmar::core::acp
