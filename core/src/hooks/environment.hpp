// The environment handed to programs the start-up runs for the operator (hook
// programs and exec:// secret programs): never the broker's own environment,
// only the names those programs need.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar::core::hooks {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Names beginning with one of the cloud prefixes ("AWS_", "AMAZON_",
// "ECS_CONTAINER_METADATA_URI", "GOOGLE_", "GCLOUD_", "CLOUDSDK_", "AZURE_").
bool is_cloud_pass_through(std::string_view name) noexcept;
// The seven extra names a hook also receives (TASK_FAMILY, STATE_BUCKET, ...).
bool is_hook_pass_through(std::string_view name) noexcept;

// HOME, PATH and USER, then every cloud pass-through variable and, with
// `hook_names`, the seven hook names, in the order of the broker's
// environment. Names and values that are not valid UTF-8 are skipped.
Environment operator_environment(bool hook_names);

// The same selection from a given list (tests).
Environment select_environment(const Environment& from, bool hook_names);

}  // namespace velmar::core::hooks
