// When Feishu replies go out as cards, shared by the settings, which read it,
// and the card documents, which act on it.
#pragma once

namespace velmar::gateway::adapters::feishu_card {

// Never, always, or when the text asks for one.
enum class StreamingMode { Off, Card, Auto };

}  // namespace velmar::gateway::adapters::feishu_card
