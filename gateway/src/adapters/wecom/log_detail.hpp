/*
 * Holds the log target shared by the adapter's source files.
 */
#pragma once

namespace velmar::gateway::adapters::wecom::detail {
inline constexpr const char* kTarget = "velmar_gateway::adapters::wecom";
}
