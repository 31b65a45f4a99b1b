// The fetchers of a deployed broker, kept apart from the loader so that the
// loader's logic is linked and tested without the network stack.
#include <chrono>
#include <limits>

#include <boost/asio/any_io_executor.hpp>

#include "base/async/runtime.hpp"
#include "base/aws/config.hpp"
#include "base/aws/credentials.hpp"
#include "base/aws/s3.hpp"
#include "base/http/client.hpp"
#include "core/src/config/loader.hpp"

namespace velmar::core::config {

namespace {

using Clock = std::chrono::steady_clock;

base::http::Client::Options client_options(const FetcherOptions& options) {
  base::http::Client::Options o;
  o.ca_file = options.ca_file;
  return o;
}

class HttpBody final : public BodyStream {
 public:
  explicit HttpBody(std::unique_ptr<base::http::StreamedResponse> response) : response_(std::move(response)) {}
  boost::asio::awaitable<std::optional<std::string>> next_chunk() override { return response_->next_chunk(); }

 private:
  std::unique_ptr<base::http::StreamedResponse> response_;
};

class HttpUrlFetcher final : public UrlFetcher {
 public:
  HttpUrlFetcher(boost::asio::any_io_executor executor, const FetcherOptions& options)
      : client_(std::move(executor), client_options(options)) {}

  boost::asio::awaitable<RemoteResponse> get(std::string url, std::chrono::milliseconds timeout) override {
    base::http::Request request;
    request.url = std::move(url);
    request.timeout = timeout;
    request.max_redirects = 10;
    auto response = co_await client_.open(std::move(request));
    RemoteResponse out;
    out.status = response->status();
    out.reason = std::string(base::http::reason_phrase(out.status));
    out.body = std::make_unique<HttpBody>(std::move(response));
    co_return out;
  }

 private:
  base::http::Client client_;
};

// The S3 object's body; every chunk waits at most until the load's deadline.
class S3Body final : public BodyStream {
 public:
  S3Body(base::aws::ObjectStream stream, std::shared_ptr<base::http::Client> http, Clock::time_point deadline)
      : stream_(std::move(stream)), http_(std::move(http)), deadline_(deadline) {}

  boost::asio::awaitable<std::optional<std::string>> next_chunk() override {
    const auto left = std::max(deadline_ - Clock::now(), Clock::duration::zero());
    co_return co_await base::async::with_timeout(stream_.next_chunk(), left);
  }

 private:
  base::aws::ObjectStream stream_;
  std::shared_ptr<base::http::Client> http_;  // the transfer runs on this client
  Clock::time_point deadline_;
};

class AwsS3Fetcher final : public S3ObjectFetcher {
 public:
  AwsS3Fetcher(boost::asio::any_io_executor executor, const FetcherOptions& options)
      : executor_(std::move(executor)),
        http_(std::make_shared<base::http::Client>(executor_, client_options(options))) {}

  boost::asio::awaitable<std::unique_ptr<BodyStream>> get_object(std::string bucket, std::string key,
                                                                std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    auto stream = co_await base::async::with_timeout(open(std::move(bucket), std::move(key)), timeout);
    co_return std::make_unique<S3Body>(std::move(stream), http_, deadline);
  }

 private:
  // Region, credentials and the object's head: the standard chains, read
  // from the environment and the shared AWS files.
  boost::asio::awaitable<base::aws::ObjectStream> open(std::string bucket, std::string key) {
    const base::aws::EnvLookup env = base::aws::process_env();
    std::string region = co_await base::aws::resolve_region(std::nullopt, http_, env);
    base::aws::S3Settings settings;
    settings.endpoint = base::aws::resolve_endpoint(base::aws::Service::S3, std::nullopt, env, region);
    settings.region = std::move(region);
    base::aws::ChainOptions chain;
    chain.env = env;
    auto credentials = base::aws::default_chain(executor_, http_, std::move(chain));
    base::aws::S3Client client(executor_, http_, std::move(credentials), std::move(settings));
    // The loader keeps limit + 1 bytes and counts the rest itself.
    base::aws::GetObjectOptions options;
    options.max_bytes = std::numeric_limits<std::uint64_t>::max();
    co_return co_await client.get_object(std::move(bucket), std::move(key), options);
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<base::http::Client> http_;
};

}  // namespace

Fetchers default_fetchers(FetcherOptions options) {
  Fetchers f;
  f.url = [options](boost::asio::any_io_executor ex) -> std::unique_ptr<UrlFetcher> {
    return std::make_unique<HttpUrlFetcher>(std::move(ex), options);
  };
  f.s3 = [options](boost::asio::any_io_executor ex) -> std::unique_ptr<S3ObjectFetcher> {
    return std::make_unique<AwsS3Fetcher>(std::move(ex), options);
  };
  return f;
}

boost::asio::awaitable<std::string> load_config_raw_from_source(std::string source) {
  // Built outside the co_await: g++ 12 destroys a defaulted argument of a
  // call inside a co_await expression twice.
  Fetchers fetchers = default_fetchers(FetcherOptions{});
  co_return co_await load_config_raw_from_source(std::move(source), std::move(fetchers));
}

}  // namespace velmar::core::config
