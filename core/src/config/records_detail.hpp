// The section tables of the root record, split over records_sections.cpp and
// records_services.cpp so that no one unit compiles every RecordReader<R>.
// Include only from the records*.cpp files.
#pragma once

#include "core/src/config/records.hpp"

namespace velmar::core::config::detail {

// records_sections.cpp
Reader<AgentConfig> agent_config();
const RecordReader<PoolConfig>& pool_record();
const RecordReader<AgentCoreConfig>& agentcore_record();
const RecordReader<McpFacadeConfig>& mcp_record();
const RecordReader<ReactionsConfig>& reactions_record();
const RecordReader<MarkdownConfig>& markdown_record();
const RecordReader<SttConfig>& stt_record();

// records_services.cpp
const RecordReader<HooksConfig>& hooks_record();
const RecordReader<WorkspaceConfig>& workspace_record();
const RecordReader<SecretsConfig>& secrets_record();
const RecordReader<AmbientConfig>& ambient_record();
const RecordReader<FilestoreConfig>& filestore_record();

}  // namespace velmar::core::config::detail
