// The page, script and stylesheet, compiled in from assets/ by the build
// (cmake/EmbedAssets.cmake); nothing is read from disk.
#pragma once

#include <cstddef>

namespace velmar::gateway::adapters::runtime_console_ui::assets {

extern const char kConsoleHtml[];
extern const std::size_t kConsoleHtmlSize;
extern const char kConsoleJs[];
extern const std::size_t kConsoleJsSize;
extern const char kConsoleCss[];
extern const std::size_t kConsoleCssSize;

}  // namespace velmar::gateway::adapters::runtime_console_ui::assets
