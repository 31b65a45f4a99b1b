/*
 * Keeps one inline constant string, the same object in every including file.
 */
#pragma once

namespace velmar::gateway::records::detail {
inline constexpr const char* kTarget = "velmar_gateway::records";
}
