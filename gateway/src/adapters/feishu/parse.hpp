// A Feishu message event as at most one gateway event: the gates (type,
// sender, allow-lists, mentions), the text of each message type with the
// bot's own mention removed, the media references; and the thread marks
// that let the bot answer in a thread without being mentioned. Never logs
// a refusal, never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time/clock.hpp"
#include "gateway/src/adapters/feishu/adapter.hpp"
#include "gateway/src/adapters/feishu/config.hpp"
#include "gateway/src/adapters/feishu/event_types.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::feishu {

struct ParsedMessage {
  schema::GatewayEvent event;
  std::vector<MediaRef> media;
};

// The text with the first occurrence of the bot's own mention key removed
// for each mention of the bot (when its open_id is known), and the open_ids
// of every mention that has one, in order. Not trimmed.
std::pair<std::string, std::vector<std::string>> extract_mentions(std::string_view text,
                                                                  const std::vector<FeishuMention>& mentions,
                                                                  const std::optional<std::string>& bot_open_id);

// nullopt when the envelope is not a usable message or a gate refuses it.
// `involved`: the answer of `detect_and_mark_multibot` for the same envelope.
std::optional<ParsedMessage> parse_message_event(const FeishuEventEnvelope& envelope,
                                                 const std::optional<std::string>& bot_open_id,
                                                 const FeishuConfig& config, bool involved,
                                                 const base::time::Clock& clock = base::time::real_clock());

// Whether a message in a thread the bot took part in may pass the group
// mention gate without a mention; marks threads found to hold another bot.
bool detect_and_mark_multibot(const FeishuEventEnvelope& envelope, const std::optional<std::string>& bot_open_id,
                              const FeishuConfig& config, ThreadMap& participation, ThreadMap& multibot_threads,
                              const base::time::Clock& clock);

// Remembers that the bot replied in `thread` (nothing at TTL 0); above 1,000
// keys drops the expired ones, then the oldest half.
void record_participation(ThreadMap& participation, const std::string& thread, std::uint64_t session_ttl_secs,
                          const base::time::Clock& clock);

}  // namespace velmar::gateway::adapters::feishu
