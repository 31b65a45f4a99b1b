#include "core/src/acp/redact.hpp"

#include "base/log/redact.hpp"

namespace velmar::core::acp {

std::string hash_tag(std::string_view text) { return base::log::tag_id(text, {}, base::log::IdTagging::Every); }

std::string redact_session_ids(std::string_view key) { return base::log::tag_id_parts(key, kSessionIdPrefixes); }

}  // namespace velmar::core::acp
