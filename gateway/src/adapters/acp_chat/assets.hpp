// The page, script and stylesheet, compiled in from assets/ by the build
// (cmake/EmbedAssets.cmake).
#pragma once

#include <cstddef>

namespace velmar::gateway::adapters::acp_chat::assets {

extern const char kChatHtml[];
extern const std::size_t kChatHtmlSize;
extern const char kChatJs[];
extern const std::size_t kChatJsSize;
extern const char kChatCss[];
extern const std::size_t kChatCssSize;

}  // namespace velmar::gateway::adapters::acp_chat::assets
