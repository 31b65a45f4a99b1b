/*
 * Answers an interaction, edits that first answer and posts follow-ups, with or without a file.
 * The first response is addressed by interaction id and token, the later calls by application id
 * and token on the webhook path that webhook_request builds. Strings are taken by value, so the
 * coroutine frame owns them even when the task is awaited later.
 */
#include <boost/json.hpp>

#include "core/src/discord/ids.hpp"
#include "core/src/discord/rest_api.hpp"

namespace velmar::core::discord::api {

namespace {
// The suffix goes into the template and the real path alike, so it must hold no id or token. For
// application 42, token "t" and suffix "/messages/@original", the path is
// "/webhooks/42/t/messages/@original" and the major value "42/t".
RestRequest webhook_request(std::string method, std::uint64_t application_id, const std::string& token,
                            std::string suffix) {
  RestRequest r;
  r.method = std::move(method);
  r.route = "/webhooks/{application_id}/{token}" + suffix;
  r.major = id_text(application_id) + "/" + token;
  r.path = "/webhooks/" + r.major + suffix;
  return r;
}
}  // namespace

Task<void> create_interaction_response(RestClient& rest, std::uint64_t interaction_id, std::string token,
                                       boost::json::object body) {
  RestRequest r;
  r.method = "POST";
  r.route = "/interactions/{interaction_id}/{token}/callback";
  r.major = id_text(interaction_id) + "/" + token;
  r.path = "/interactions/" + r.major + "/callback";
  r.json = std::move(body);
  co_await rest.call(std::move(r));
}

Task<void> edit_original_response(RestClient& rest, std::uint64_t application_id, std::string token,
                                  boost::json::object body) {
  auto r = webhook_request("PATCH", application_id, token, "/messages/@original");
  r.json = std::move(body);
  co_await rest.call(std::move(r));
}

Task<void> create_followup(RestClient& rest, std::uint64_t application_id, std::string token, boost::json::object body) {
  auto r = webhook_request("POST", application_id, token, "");
  r.json = std::move(body);
  co_await rest.call(std::move(r));
}

Task<void> create_followup_with_file(RestClient& rest, std::uint64_t application_id, std::string token,
                                     boost::json::object payload, std::string filename, std::string content) {
  auto r = webhook_request("POST", application_id, token, "");
  base::http::MultipartPart json_part;
  json_part.name = "payload_json";
  // The payload travels as a part and json stays unset, so call adds no JSON body or header. The
  // non-empty multipart list makes it use file_deadline.
  json_part.data = boost::json::serialize(payload);
  json_part.content_type = "application/json";
  base::http::MultipartPart file_part;
  file_part.name = "files[0]";
  file_part.data = std::move(content);
  file_part.filename = std::move(filename);
  file_part.content_type = "text/plain; charset=utf-8";
  r.multipart.push_back(std::move(json_part));
  r.multipart.push_back(std::move(file_part));
  co_await rest.call(std::move(r));
}

}  // namespace velmar::core::discord::api
