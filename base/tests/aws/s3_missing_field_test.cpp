// A 2xx answer without the UploadId or the ETag is its own error type, so a
// caller can tell it from a refusal.
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/aws/s3.hpp"
#include "base/tests/http/client_fixture.hpp"

namespace {

namespace aws = velmar::base::aws;
namespace http = velmar::base::http;
using velmar::test::http::Conn;
using velmar::test::http::FakeServer;
using velmar::test::http::Req;

TEST(S3MissingField, UploadIdAndETagAbsentAreTypedAndRefusalsAreNot) {
  // The key picks the answer: a target containing "refuse" gets a 403 with an error document, and
  // anything else a 200 with an empty result. That one 200 serves both operations, since it
  // carries neither an upload id nor an ETag.
  FakeServer server([](const Req& req, Conn& c) -> boost::asio::awaitable<void> {
    const std::string target(req.target());
    std::string out;
    if (target.find("refuse") != std::string::npos) {
      out = velmar::test::http::response(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
    } else {
      out = velmar::test::http::response(200, "<InitiateMultipartUploadResult></InitiateMultipartUploadResult>");
    }
    co_await c.write(out);
  });
  velmar::base::async::Runtime rt(2);
  auto client = std::make_shared<http::Client>(rt.executor());
  aws::S3Client s3(rt.executor(), client,
                   aws::static_provider(aws::Credentials{"AKIDTEST", velmar::base::log::Secret("s")}),
                   aws::S3Settings{"us-east-1", aws::Endpoint{server.url(""), true}});

  // Reduces a call to the field it reported missing. nullopt stands for any other standard
  // exception and also for a call that succeeds. The specific handler comes first, as the general
  // one would otherwise take its exceptions too.
  auto field_of = [&](auto op) -> std::optional<aws::MissingFieldError::Field> {
    return rt.block_on([&]() -> boost::asio::awaitable<std::optional<aws::MissingFieldError::Field>> {
      try {
        co_await op();
      } catch (const aws::MissingFieldError& e) {
        co_return e.field();
      } catch (const std::exception&) {
      }
      co_return std::nullopt;
    }());
  };
  const std::string body = "part";
  // The lambda passed in lives until field_of returns, and block_on waits for the result, so its
  // captures stay valid while the coroutine runs.
  EXPECT_EQ(field_of([&]() -> boost::asio::awaitable<void> { co_await s3.create_multipart_upload("bkt", "k"); }),
            aws::MissingFieldError::Field::UploadId);
  EXPECT_EQ(field_of([&]() -> boost::asio::awaitable<void> {
              co_await s3.upload_part("bkt", "k", "u1", 1, std::span<const char>(body.data(), body.size()));
            }),
            aws::MissingFieldError::Field::ETag);
  // The key puts "refuse" into the request target, so this same operation now gets the 403.
  EXPECT_EQ(field_of([&]() -> boost::asio::awaitable<void> { co_await s3.create_multipart_upload("bkt", "refuse"); }),
            std::nullopt);
}

}  // namespace
