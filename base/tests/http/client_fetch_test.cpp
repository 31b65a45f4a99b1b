// Whole-response fetches: request shapes, body caps, timeouts, redirects,
// multipart, concurrency.
#include <atomic>
#include <map>

#include "base/http/client.hpp"
#include "base/tests/http/client_fixture.hpp"

namespace velmar::test::http {
namespace {

using base::http::BodyCap;
using base::http::CapMode;
using base::http::Client;
using base::http::Request;
using base::http::Response;
using base::http::TransportError;
using Kind = TransportError::Kind;
using Stage = TransportError::Stage;
using namespace std::chrono_literals;

std::string pattern(std::size_t n, std::size_t offset = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (offset + i) % 26);
  return s;
}

// Echoes the request: method, then each header as "name: value", a blank line, the body.
asio::awaitable<void> echo(const Req& req, Conn& c) {
  std::string out = std::string(req.method_string()) + "\n";
  for (const auto& f : req) out += fmt::format("{}: {}\n", std::string_view(f.name_string()), std::string_view(f.value()));
  out += "\n" + req.body();
  const std::string answer = response(200, out);
  co_await c.write(answer);
}

// /size/N (Content-Length), /chunked/N, /close/N (ends with the connection).
asio::awaitable<void> sized(const Req& req, Conn& c) {
  const std::string target(req.target());
  const auto slash = target.rfind('/');
  const std::size_t n = std::stoul(target.substr(slash + 1));
  const std::string body = pattern(n);
  std::string out;
  if (target.starts_with("/size/")) {
    out = response(200, body);
  } else if (target.starts_with("/chunked/")) {
    out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t off = 0; off < n; off += 100'000) {
      const auto part = std::string_view(body).substr(off, 100'000);
      out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    out += "0\r\n\r\n";
  } else {
    out = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    c.close_after = true;
  }
  co_await c.write(out);
}

TEST(ReasonPhrase, StandardNamesAndUnknownCodes) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"}, {204, "No Content"}, {301, "Moved Permanently"}, {404, "Not Found"},
      {413, "Content Too Large"}, {500, "Internal Server Error"}, {511, "Network Authentication Required"},
      {100, "Continue"}, {0, ""}, {99, ""}, {299, ""}, {418, ""}, {599, ""}, {1000, ""},
  };
  for (const auto& [code, phrase] : cases) EXPECT_EQ(base::http::reason_phrase(code), phrase) << code;
}

TEST(FindHeader, IsCaseInsensitiveAndTakesTheFirst) {
  const std::vector<base::http::Header> h{{"Content-Type", "a"}, {"content-type", "b"}};
  EXPECT_EQ(base::http::find_header(h, "CONTENT-TYPE"), "a");
  EXPECT_FALSE(base::http::find_header(h, "content-length"));
}

class FetchTest : public ClientTest {
 protected:
  Client client_{pool_.get_executor()};

  Response fetch(Request r, std::optional<BodyCap> cap = std::nullopt) { return run(client_.fetch(std::move(r), cap)); }
  TransportError fetch_error(Request r, std::optional<BodyCap> cap = std::nullopt) {
    return run_error(client_.fetch(std::move(r), cap));
  }
};

TEST_F(FetchTest, RequestShapesGoOutAsAsked) {
  FakeServer server(echo);
  const std::string blob("bin\0ary\r\n", 9);
  struct Case {
    const char* name;
    Request req;
    std::string method_line;
    std::string body;
    std::vector<std::string> present;  // lines the echo must contain, in this order
    std::vector<std::string> absent;
  };
  Request get{.url = server.url("/get")};
  Request post{.method = "POST", .url = server.url("/p"), .body = "a=1"};
  Request put_view{.method = "PUT", .url = server.url("/v"), .body_view = std::span<const char>(blob.data(), blob.size())};
  Request put_empty{.method = "PUT", .url = server.url("/e")};
  Request del{.method = "DELETE", .url = server.url("/d")};
  Request ordered{.url = server.url("/o"), .headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}}};
  Request typed{.method = "POST", .url = server.url("/t"), .headers = {{"Content-Type", "application/json"}}, .body = "{}"};
  Request big{.method = "POST", .url = server.url("/big"), .body = std::string(2 * 1024 * 1024, 'x')};
  Case cases[] = {
      {"get", get, "GET", "", {"User-Agent: velmar/0.10.0"}, {"Content-Length", "Expect"}},
      {"post", post, "POST", "a=1", {"Content-Length: 3"}, {"Content-Type", "Expect"}},
      {"put from a view", put_view, "PUT", blob, {"Content-Length: 9"}, {}},
      {"put empty", put_empty, "PUT", "", {"Content-Length: 0"}, {}},
      {"delete", del, "DELETE", "", {}, {"Content-Length"}},
      {"header order", ordered, "GET", "", {"X-B: 2", "X-A: 1", "X-Empty: "}, {}},
      {"caller's content type", typed, "POST", "{}", {"Content-Type: application/json"}, {}},
      {"large body without 100-continue", big, "POST", big.body, {"Content-Length: 2097152"}, {"Expect"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = fetch(c.req);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    const auto split = r.body.find("\n\n");
    ASSERT_NE(split, std::string::npos);
    const std::string head = r.body.substr(0, split + 1);
    EXPECT_EQ(head.substr(0, head.find('\n')), c.method_line);
    EXPECT_EQ(r.body.substr(split + 2), c.body);
    std::size_t at = 0;
    for (const auto& line : c.present) {
      const auto pos = head.find("\n" + line, at);
      EXPECT_NE(pos, std::string::npos) << line << " missing or out of order in\n" << head;
      if (pos != std::string::npos) at = pos + 1;
    }
    for (const auto& name : c.absent) EXPECT_EQ(head.find("\n" + name + ":"), std::string::npos) << name;
  }

  Request head{.method = "HEAD", .url = server.url("/h")};
  const Response r = fetch(head);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.header("content-length"), r.header("Content-Length"));
}

// A bare client (the media module's): no User-Agent and no libcurl Accept,
// while a request's own Accept still goes out; the default client keeps both.
TEST_F(FetchTest, BareClientSendsNoUserAgentOrDefaultAccept) {
  FakeServer server(echo);
  Client bare(pool_.get_executor(), Client::Options{.user_agent = "", .default_accept = false});
  auto head_of = [&](Client& c, Request r) {
    const Response resp = run(c.fetch(std::move(r)));
    return resp.body.substr(0, resp.body.find("\n\n") + 1);
  };
  const std::string plain = head_of(bare, Request{.url = server.url("/a")});
  EXPECT_EQ(plain.find("User-Agent"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Accept"), std::string::npos) << plain;
  const std::string own = head_of(bare, Request{.url = server.url("/b"), .headers = {{"Accept", "image/png"}}});
  EXPECT_NE(own.find("\nAccept: image/png\n"), std::string::npos) << own;
  const std::string dflt = head_of(client_, Request{.url = server.url("/c")});
  EXPECT_NE(dflt.find("\nUser-Agent: velmar/0.10.0\n"), std::string::npos) << dflt;
  EXPECT_NE(dflt.find("\nAccept: */*\n"), std::string::npos) << dflt;
}

TEST_F(FetchTest, StatusAndHeadersComeBackForErrorStatuses) {
  FakeServer server([](const Req&, Conn& c) -> asio::awaitable<void> {
    co_await c.write("HTTP/1.1 404 Whatever\r\nContent-Length: 4\r\nX-Trace: one\r\nX-Trace: two\r\n\r\ngone");
  });
  const Response r = fetch({.url = server.url("/missing")});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, "Not Found");  // from the table, not the server's text
  EXPECT_EQ(r.body, "gone");
  EXPECT_EQ(r.header("x-trace"), "one");
  EXPECT_EQ(r.effective_url, server.url("/missing"));
}

TEST_F(FetchTest, BodyCapInBothModes) {
  FakeServer server(sized);
  constexpr std::size_t kLimit = 1048576;
  struct Case {
    std::string path;
    CapMode mode;
    bool too_large;
    std::size_t kept;
    std::size_t total;
  };
  const Case cases[] = {
      {"/size/1048576", CapMode::Stop, false, kLimit, kLimit},
      {"/size/1048577", CapMode::Stop, true, 0, 0},
      {"/chunked/1048577", CapMode::Stop, true, 0, 0},
      {"/close/1048577", CapMode::Stop, true, 0, 0},
      {"/size/1048576", CapMode::KeepCount, false, kLimit, kLimit},
      {"/size/1048577", CapMode::KeepCount, false, kLimit, kLimit + 1},
      {"/chunked/5000000", CapMode::KeepCount, false, kLimit, 5000000},
      {"/close/5000000", CapMode::KeepCount, false, kLimit, 5000000},
      {"/size/0", CapMode::KeepCount, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.mode == CapMode::Stop ? " stop" : " keep-count"));
    Request req{.url = server.url(c.path)};
    const BodyCap cap{kLimit, c.mode};
    if (c.too_large) {
      const auto e = fetch_error(req, cap);
      EXPECT_EQ(e.kind(), Kind::TooLarge);
      EXPECT_EQ(e.stage(), Stage::Body);
      continue;
    }
    const Response r = fetch(req, cap);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), c.kept);
    EXPECT_EQ(r.total_body_bytes, c.total);
    EXPECT_EQ(r.truncated, c.total > c.kept);
    EXPECT_TRUE(r.body == pattern(c.kept)) << "kept bytes are not the start of the body";
  }
}

TEST_F(FetchTest, DefaultCapStopsAtSixteenMebibytes) {
  FakeServer server(sized);
  EXPECT_EQ(fetch({.url = server.url("/size/16777216")}).body.size(), 16777216u);
  EXPECT_EQ(fetch_error({.url = server.url("/close/16777217")}).kind(), Kind::TooLarge);
}

TEST_F(FetchTest, TimeoutsEndTheRequestAndTellHeadFromBody) {
  FakeServer server([](const Req& req, Conn& c) -> asio::awaitable<void> {
    const bool silent = req.target() == "/silent";
    if (silent) co_await sleep_for(60s);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    co_await c.write(head);
    for (int i = 0; i < 1000; ++i) {  // drips one byte every 50 ms
      co_await sleep_for(50ms);
      co_await c.write("x");
    }
  });
  struct Case {
    const char* path;
    std::optional<BodyCap> cap;
    Stage stage;
  };
  const Case cases[] = {
      {"/silent", std::nullopt, Stage::Head},
      {"/drip", std::nullopt, Stage::Body},
      {"/drip", BodyCap{5, CapMode::KeepCount}, Stage::Body},  // counting is cut by the timeout
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    const auto e = fetch_error({.url = server.url(c.path), .timeout = 400ms}, c.cap);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.kind(), Kind::Timeout) << e.message();
    EXPECT_EQ(e.stage(), c.stage);
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
  }
}

TEST_F(FetchTest, RefusedConnectionAndBadInputAreErrorsWithoutSecrets) {
  std::string closed_port;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = std::to_string(a.local_endpoint().port());
  }
  const auto refused = fetch_error({.url = "http://user:s3cretpw@127.0.0.1:" + closed_port + "/x?token=abcdef"});
  EXPECT_EQ(refused.kind(), Kind::Connect);
  EXPECT_EQ(refused.message().find("s3cretpw"), std::string::npos) << refused.message();
  EXPECT_EQ(refused.message().find("abcdef"), std::string::npos) << refused.message();

  FakeServer server(echo);
  const Request bad[] = {
      {.url = "file:///etc/passwd"},
      {.url = "ftp://127.0.0.1/x"},
      {.url = "not a url"},
      {.url = server.url("/x"), .headers = {{"X-Ok", "a\r\nX-Injected: 1"}}},
      {.url = server.url("/x"), .headers = {{"Bad Name", "v"}}},
      {.method = "GET /x HTTP/1.1\r\n", .url = server.url("/x")},
  };
  for (const auto& r : bad) {
    const auto e = fetch_error(r);
    EXPECT_EQ(e.kind(), Kind::Other) << e.message();
    EXPECT_EQ(e.message().find("X-Injected"), std::string::npos);
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(FetchTest, RedirectPolicy) {
  std::string other_origin;  // the same server under another host name
  // Answers are built first and written once: g++ 12 mishandles temporaries
  // inside co_await in branches.
  FakeServer server([&](const Req& req, Conn& c) -> asio::awaitable<void> {
    const std::string t(req.target());
    std::string out;
    if (t == "/final") {
      out = response(200, "final");
    } else if (t == "/hop") {
      out = redirect(302, "/final");
    } else if (t == "/loop") {
      out = redirect(302, "/loop");
    } else if (t.starts_with("/chain/")) {
      const int k = std::stoi(t.substr(7));
      out = redirect(301, k == 0 ? "/final" : fmt::format("/chain/{}", k - 1));
    } else if (t == "/file") {
      out = redirect(302, "file:///etc/passwd?token=sekrit");
    } else if (t == "/away") {
      out = redirect(307, other_origin + "/auth");
    } else if (t == "/near") {
      out = redirect(307, "/auth");
    } else if (t == "/auth") {
      out = response(200, req.count("Authorization") ? "auth=present" : "auth=none");
    } else if (t == "/see-other") {
      out = redirect(303, "/echo");
    } else if (t == "/keep-post") {
      out = redirect(308, "/echo");
    }
    if (out.empty()) {
      co_await echo(req, c);
    } else {
      co_await c.write(out);
    }
  });
  other_origin = server.url("", "localhost");

  struct Case {
    const char* path;
    int max;
    std::string method = "GET";
    int status = 200;
    std::string body_start;           // expected start of the body
    std::optional<Kind> error = {};   // or the failure
  };
  const Case cases[] = {
      {"/hop", 3, "GET", 200, "final"},
      {"/hop", 0, "GET", 302, "moved"},  // returned as it is
      {"/chain/9", 10, "GET", 200, "final"},  // ten hops: exactly the limit
      {"/chain/10", 10, "GET", 0, "", Kind::Redirect},
      {"/loop", 10, "GET", 0, "", Kind::Redirect},
      {"/file", 10, "GET", 0, "", Kind::Redirect},
      {"/near", 3, "GET", 200, "auth=present"},
      {"/away", 3, "GET", 200, "auth=none"},  // credentials stay with their origin
      {"/see-other", 3, "POST", 200, "GET\n"},
      {"/keep-post", 3, "POST", 200, "POST\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(" max ") + std::to_string(c.max));
    Request req{.method = c.method, .url = server.url(c.path), .headers = {{"Authorization", "Bearer tok"}},
                .body = c.method == "POST" ? "payload" : "", .max_redirects = c.max};
    if (c.error) {
      const auto e = fetch_error(req);
      EXPECT_EQ(e.kind(), *c.error) << e.message();
      EXPECT_EQ(e.stage(), Stage::Head);
      EXPECT_EQ(e.message().find("sekrit"), std::string::npos) << e.message();
      continue;
    }
    const Response r = fetch(req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body;
    if (c.status == 200 && c.body_start == "final") {
      EXPECT_EQ(r.effective_url, server.url("/final"));
    }
    if (c.body_start == "POST\n") {
      EXPECT_TRUE(r.body.ends_with("\npayload")) << r.body;
    }
    if (c.body_start == "GET\n") {
      EXPECT_TRUE(r.body.ends_with("\n\n")) << "303 must drop the body: " << r.body;
    }
  }
  const int before = server.requests();
  fetch_error({.url = server.url("/loop"), .max_redirects = 10});
  EXPECT_EQ(server.requests() - before, 11);  // the first request and ten follows, no more
}

TEST_F(FetchTest, MultipartBodyArrivesIntact) {
  FakeServer server(echo);
  const std::string audio("RIFF\0\x01\x02\xff\r\n--", 12);
  Request req{.method = "POST", .url = server.url("/audio/transcriptions")};
  req.multipart = {
      {.name = "file", .data = audio, .filename = "voice.ogg", .content_type = "audio/ogg"},
      {.name = "model", .data = "whisper-large-v3"},
      {.name = "response_format", .data = "json"},
  };
  const Response r = fetch(req);
  ASSERT_EQ(r.status, 200);
  const auto ct_pos = r.body.find("\nContent-Type: multipart/form-data; boundary=");
  ASSERT_NE(ct_pos, std::string::npos) << r.body;
  const auto b_start = r.body.find("boundary=", ct_pos) + 9;
  const std::string boundary = r.body.substr(b_start, r.body.find('\n', b_start) - b_start);
  const std::string body = r.body.substr(r.body.find("\n\n") + 2);
  const std::string expected =
      "--" + boundary + "\r\n" +
      "Content-Disposition: form-data; name=\"file\"; filename=\"voice.ogg\"\r\n"
      "Content-Type: audio/ogg\r\n\r\n" + audio + "\r\n" +
      "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-large-v3\r\n" +
      "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n" +
      "--" + boundary + "--\r\n";
  EXPECT_EQ(body, expected);
}

TEST_F(FetchTest, FiftyConcurrentRequestsAllComplete) {
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  FakeServer server([&](const Req& req, Conn& c) -> asio::awaitable<void> {
    const int now = ++in_flight;
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    co_await sleep_for(100ms);
    --in_flight;
    const std::string answer = response(200, "body of " + std::string(req.target()));
    co_await c.write(answer);
  });
  std::vector<std::future<Response>> futures;
  for (int i = 0; i < 50; ++i) {
    futures.push_back(asio::co_spawn(pool_.get_executor(), client_.fetch({.url = server.url(fmt::format("/n/{}", i))}),
                                     asio::use_future));
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(futures[i].wait_for(20s), std::future_status::ready);
    EXPECT_EQ(futures[i].get().body, fmt::format("body of /n/{}", i));
  }
  EXPECT_GE(peak.load(), 40) << "requests were not in flight together";
}

TEST_F(FetchTest, WorksOverIpv6Loopback) {
  std::unique_ptr<FakeServer> server;
  try {
    server = std::make_unique<FakeServer>(echo, std::nullopt, "::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const Response r = fetch({.url = server->url("/six")});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("GET\n"));
}

}  // namespace
}  // namespace velmar::test::http
