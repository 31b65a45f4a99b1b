// The fetchers of a deployed broker, kept apart from the loader so that the
// loader's logic is linked and tested without the network stack.
#include <boost/asio/any_io_executor.hpp>

#include "base/http/client.hpp"
#include "core/src/config/loader.hpp"

namespace velmar::core::config {

namespace {

class HttpBody final : public BodyStream {
 public:
  explicit HttpBody(std::unique_ptr<base::http::StreamedResponse> response) : response_(std::move(response)) {}
  boost::asio::awaitable<std::optional<std::string>> next_chunk() override { return response_->next_chunk(); }

 private:
  std::unique_ptr<base::http::StreamedResponse> response_;
};

class HttpUrlFetcher final : public UrlFetcher {
 public:
  explicit HttpUrlFetcher(boost::asio::any_io_executor executor) : client_(std::move(executor)) {}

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

class UnavailableS3Fetcher final : public S3ObjectFetcher {
 public:
  boost::asio::awaitable<std::unique_ptr<BodyStream>> get_object(std::string, std::string,
                                                                std::chrono::milliseconds) override {
    throw base::Error("s3:// configuration is not available in this build");
    co_return nullptr;
  }
};

}  // namespace

Fetchers default_fetchers() {
  Fetchers f;
  f.url = [](boost::asio::any_io_executor ex) -> std::unique_ptr<UrlFetcher> {
    return std::make_unique<HttpUrlFetcher>(std::move(ex));
  };
  f.s3 = [](boost::asio::any_io_executor) -> std::unique_ptr<S3ObjectFetcher> {
    return std::make_unique<UnavailableS3Fetcher>();
  };
  return f;
}

boost::asio::awaitable<std::string> load_config_raw_from_source(std::string source) {
  co_return co_await load_config_raw_from_source(std::move(source), default_fetchers());
}

}  // namespace velmar::core::config
