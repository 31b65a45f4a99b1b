// The channel and sender of the events the schema tests write.
#pragma once

#include <optional>

#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::schema::fixture {

inline ChannelInfo channel() { return ChannelInfo{"c1", "group", std::nullopt, {}, std::nullopt}; }
inline SenderInfo sender() { return SenderInfo{"u1", "ann", "Ann", false}; }

}  // namespace velmar::gateway::schema::fixture
