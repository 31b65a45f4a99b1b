/*
 * Holds the log target name that the Telegram adapter's sources share.
 */
#pragma once

namespace velmar::gateway::adapters::telegram::detail {
inline constexpr const char* kTarget = "velmar_gateway::adapters::telegram";
}
