/*
 * Turns audio into text over HTTP and shows the result in the chat. download_and_transcribe
 * fetches the audio under a size limit and hands the bytes to transcribe, which uploads them as a
 * multipart form and picks the "text" string out of the JSON answer. Both return nullopt when they
 * have no transcript, and post_echo turns such outcomes into chat lines and a warning reaction.
 * Response bodies go through read_capped, which bounds what is kept in memory while still counting
 * the full size.
 */
#include "core/src/stt/stt.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "core/src/chat/chat_adapter.hpp"

namespace velmar::core::stt {

namespace http = base::http;
namespace log = base::log;
using log::kv;

namespace {

constexpr const char* kTarget = "velmar_core::stt";

std::string error_text(const std::exception& e) { return base::error_from(e).one_line(); }

// Pads the code to three digits and never leaves the phrase blank, so the log always shows both
// parts.
std::string status_text(int status) {
  const std::string_view phrase = http::reason_phrase(status);
  return fmt::format("{:03} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// The characters HTTP allows in a token. Plain range comparisons keep the answer independent of
// the locale.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}
// type "/" subtype, parameters allowed after ";", nothing that cannot be a header.
bool parses_as_mime(std::string_view mime) {
  // Control characters other than tab are refused anywhere, parameters included, because a line
  // break in the type could start a new header in the multipart body. The unsigned type keeps
  // bytes from 0x80 up from comparing as negative and so below 0x20.
  for (unsigned char c : mime)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  // "audio/ogg; codecs=opus" is cut to "audio/ogg" and splits into the tokens "audio" and "ogg".
  // "audio/" fails on the empty subtype, and "audio/a/b" fails because "/" is not a token
  // character.
  const std::string_view ess = base::text::trim(mime.substr(0, mime.find(';')));
  const auto slash = ess.find('/');
  if (slash == std::string_view::npos) return false;
  return is_token(ess.substr(0, slash)) && is_token(ess.substr(slash + 1));
}

// bytes holds at most the requested number of bytes, while total counts everything received, so
// total can be the larger.
struct Capped {
  std::string bytes;
  std::uint64_t total = 0;
};
// Reads to the end of the body but stores just the first `keep` bytes. With keep 10 and chunks of
// 6 and 8 bytes, it stores 6 and then 4, and total is 14. Callers compare total with their limit
// to notice an oversized body.
Task<Capped> read_capped(http::StreamedResponse& r, std::size_t keep) {
  Capped out;
  for (;;) {
    auto chunk = co_await r.next_chunk();
    if (!chunk) break;
    out.total += chunk->size();
    if (out.bytes.size() < keep) out.bytes.append(*chunk, 0, std::min(keep - out.bytes.size(), chunk->size()));
  }
  co_return out;
}

}  // namespace

// Strips every trailing slash, so a base ending in "/v1//" gives "/v1/audio/transcriptions".
std::string transcription_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/audio/transcriptions";
}

std::string redact_error_body(std::string_view body, std::string_view key) {
  std::string text;
  // An empty key would match at every position without moving forward, so the loop must not run
  // with one.
  if (key.empty()) {
    text = body;
  } else {
    for (std::size_t pos = 0;;) {
      const auto at = body.find(key, pos);
      if (at == std::string_view::npos) {
        text.append(body.substr(pos));
        break;
      }
      text.append(body.substr(pos, at - pos));
      text += "[redacted]";
      pos = at + key.size();
    }
  }
  // Shortening comes after the replacement: cutting first could leave part of a key at the end,
  // which the search would no longer match.
  if (text.size() <= kErrorBodyShown) return text;
  // The loop steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx). If a
  // three-byte character starts at byte 2047, the cut moves from 2048 to 2047 and the whole
  // character is left out.
  std::size_t cut = kErrorBodyShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "…";
  return text;
}

// Takes its arguments by value, so they live in the coroutine frame across suspensions; the audio
// is moved into the request rather than copied. A well-formed answer without text also gives
// nullopt, so the caller sees it as a failed transcription.
Task<std::optional<std::string>> transcribe(http::Client& client, config::SttConfig cfg, std::string audio,
                                            std::string filename, std::string mime,
                                            std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = "POST";
  req.url = transcription_url(cfg.base_url);
  // Checked before the type is placed in the form; an unusable one ends the call with no request
  // sent.
  if (!parses_as_mime(mime)) co_return std::nullopt;
  req.timeout = timeout;
  req.connect_timeout = timeout;
  req.max_redirects = 10;
  req.headers.push_back({"Authorization", "Bearer " + cfg.api_key.expose()});
  req.multipart.push_back(http::MultipartPart{"file", std::move(audio), std::move(filename), std::move(mime)});
  req.multipart.push_back(http::MultipartPart{"model", cfg.model, std::nullopt, std::nullopt});
  req.multipart.push_back(http::MultipartPart{"response_format", "json", std::nullopt, std::nullopt});

  std::unique_ptr<http::StreamedResponse> resp;
  try {
    resp = co_await client.open(std::move(req));
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, "STT request failed", kv("error", error_text(e)));
    co_return std::nullopt;
  }
  const int status = resp->status();
  if (status < 200 || status > 299) {
    Capped body;
    try {
      body = co_await read_capped(*resp, kErrorBodyRead);
    } catch (const std::exception&) {
      // The status is still worth logging when the error body cannot be read, so the body is just
      // left empty.
      body = Capped{};
    }
    VLOG_ERROR(kTarget, "STT API error", kv("status", status_text(status)),
               kv("body", redact_error_body(body.bytes, cfg.api_key.expose())));
    co_return std::nullopt;
  }
  Capped body;
  try {
    body = co_await read_capped(*resp, kResponseLimit + 1);
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, "STT response parse failed", kv("error", error_text(e)));
    co_return std::nullopt;
  }
  // Must come before the parse: past the limit the stored bytes are only a prefix of the answer.
  if (body.total > kResponseLimit) {
    VLOG_ERROR(kTarget, "STT response parse failed", kv("error", fmt::format("response body exceeds {} bytes", kResponseLimit)));
    co_return std::nullopt;
  }
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body.bytes, ec);
  if (ec) {
    VLOG_ERROR(kTarget, "STT response parse failed", kv("error", ec.message()));
    co_return std::nullopt;
  }
  const auto* obj = doc.if_object();
  const auto* text = obj ? obj->if_contains("text") : nullptr;
  if (!text || !text->is_string()) co_return std::nullopt;
  const auto& raw = text->as_string();
  const std::string transcript(base::text::trim(std::string_view(raw.data(), raw.size())));
  // Silence or whitespace counts as no transcript.
  if (transcript.empty()) co_return std::nullopt;
  // Logs the length in bytes, not the spoken words.
  VLOG_DEBUG(kTarget, "STT transcription complete", kv("chars", transcript.size()));
  co_return transcript;
}

// The timeout applies to the download and to the transcription separately, so the two together can
// take up to twice as long. The bearer goes with the download, the key in cfg with the
// transcription.
Task<std::optional<std::string>> download_and_transcribe(http::Client& client, std::string url, std::string filename,
                                                         std::string mime, std::uint64_t declared_size,
                                                         std::optional<log::Secret> bearer, config::SttConfig cfg,
                                                         std::chrono::milliseconds timeout) {
  // Refuses on the declared size before any traffic. That size is only a claim, so the received
  // bytes are counted again after the download.
  if (declared_size > kAudioLimit) {
    VLOG_ERROR(kTarget, "audio exceeds 25MB limit", kv("filename", filename), kv("size", declared_size));
    co_return std::nullopt;
  }
  // Log lines use this redacted form; the request uses the full URL.
  const std::string shown_url = log::redact_url(url);
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  req.connect_timeout = timeout;
  req.max_redirects = 10;
  if (bearer) req.headers.push_back({"Authorization", "Bearer " + bearer->expose()});
  std::unique_ptr<http::StreamedResponse> resp;
  try {
    resp = co_await client.open(std::move(req));
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, "audio download request failed", kv("url", shown_url), kv("error", error_text(e)));
    co_return std::nullopt;
  }
  const int status = resp->status();
  if (status < 200 || status > 299) {
    VLOG_ERROR(kTarget, "audio download failed", kv("url", shown_url), kv("status", status_text(status)));
    co_return std::nullopt;
  }
  Capped body;
  try {
    body = co_await read_capped(*resp, kAudioLimit + 1);
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, "audio body read failed", kv("url", shown_url), kv("error", error_text(e)));
    co_return std::nullopt;
  }
  // Lets go of the download's response before the transcription request starts, instead of holding
  // it throughout.
  resp.reset();
  if (body.total > kAudioLimit) {
    VLOG_ERROR(kTarget, "downloaded audio exceeds 25MB limit", kv("filename", filename), kv("size", body.total));
    co_return std::nullopt;
  }
  co_return co_await transcribe(client, std::move(cfg), std::move(body.bytes), std::move(filename), std::move(mime),
                                timeout);
}

// Entries keep their order, and a failed one still gets its line.
std::optional<std::string> format_echo_message(const std::vector<EchoEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += '\n';
    if (e.transcript) {
      std::string t = *e.transcript;
      // A line break would end the "> " quote early, so each becomes a space; "a\r\nb" turns into
      // "a", two spaces and "b".
      for (char& c : t)
        if (c == '\n' || c == '\r') c = ' ';
      out += "> 🎤 " + t;
    } else {
      out += "> 🎤 (transcription failed)";
    }
  }
  return out;
}

Task<void> post_echo(chat::ChatAdapter& adapter, chat::ChannelRef channel, chat::MessageRef message,
                     config::SttConfig cfg, std::vector<EchoEntry> entries) {
  if (!cfg.echo_transcript) co_return;
  const auto text = format_echo_message(entries);
  if (!text) co_return;
  try {
    co_await adapter.send_message(channel, *text);
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "failed to send STT echo message", kv("error", error_text(e)), kv("platform", adapter.platform()));
  }
  // Runs even if the echo could not be sent. One reaction covers any number of failed entries.
  bool failed = false;
  for (const auto& e : entries) failed = failed || !e.transcript;
  if (!failed) co_return;
  try {
    co_await adapter.add_reaction(message, "⚠️");
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "failed to add STT failure reaction", kv("error", error_text(e)),
              kv("platform", adapter.platform()));
  }
}

// Answers false for a URL that does not parse, for other schemes and for loopback hosts:
// "localhost", an IPv4 address whose first byte is 127, or the IPv6 loopback. Any other host name
// gives true, since names are not resolved.
bool is_plain_http_off_loopback(std::string_view base_url) {
  auto parsed = boost::urls::parse_absolute_uri(base_url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme();
  if (base::text::to_lower(std::string_view(scheme.data(), scheme.size())) != "http") return false;
  const auto encoded_host = parsed->encoded_host();
  std::string host = base::text::to_lower(std::string_view(encoded_host.data(), encoded_host.size()));
  if (host == "localhost") return false;
  // A URL writes an IPv6 host in brackets, which make_address does not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    if (addr.is_v4() && addr.to_v4().to_bytes()[0] == 127) return false;
    if (addr.is_v6() && addr.to_v6().is_loopback()) return false;
  }
  return true;
}

void warn_if_plain_http(const config::SttConfig& cfg) {
  if (cfg.enabled && is_plain_http_off_loopback(cfg.base_url)) {
    VLOG_WARN(kTarget, "stt.base_url is plain http:// to a host that is not loopback: the API key and audio travel unencrypted");
  }
}

}  // namespace velmar::core::stt
