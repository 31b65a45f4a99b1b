// The WeCom callback routes on the adapter's webhook path: GET, the URL
// verification, and POST, one encrypted message callback, authenticated
// (timestamp age, receiver, signature), decrypted, filtered for repeats and
// published as a gateway event without waiting for the agent.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/adapters/wecom/api.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace velmar::base::http {
struct ServerRequest;
struct ServerResponse;
class Router;
}  // namespace velmar::base::http

namespace velmar::gateway::adapters::wecom {

struct WecomRouteContext {
  std::shared_ptr<const lib::AppState> state;
  std::string inbound_dir;
};

// The decrypted echostr; throws base::Error ("signature verification
// failed", or a decryption text).
std::string handle_verify_request(std::string_view token, std::string_view encoding_aes_key, std::string_view corp_id,
                                  std::string_view msg_signature, std::string_view timestamp, std::string_view nonce,
                                  std::string_view echostr);

// A query value of the request target, read as a form: "+" is a space and
// percent escapes are decoded; a missing value is the empty text.
std::string query_value(std::string_view target, std::string_view name);

boost::asio::awaitable<base::http::ServerResponse> verify(std::shared_ptr<const WecomRouteContext> ctx,
                                                          base::http::ServerRequest request);
boost::asio::awaitable<base::http::ServerResponse> webhook(std::shared_ptr<const WecomRouteContext> ctx,
                                                           base::http::ServerRequest request);

// The image of an image message: always one attachment, stored or rejected.
boost::asio::awaitable<schema::Attachment> download_wecom_image(std::shared_ptr<const WecomAdapter> adapter,
                                                                std::string pic_url, std::string inbound_dir);

// GET and POST on `path`, bodies up to 2 MiB.
void mount_wecom_routes(base::http::Router& router, std::string path, std::shared_ptr<const WecomRouteContext> ctx);

}  // namespace velmar::gateway::adapters::wecom
