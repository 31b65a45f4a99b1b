// Where the AWS settings come from: the environment, the shared config and
// credentials files, and the endpoint and region rules. Everything here is
// pure apart from reading the two files, so it is tested without a network.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace velmar::base::aws {

// Reads one environment variable; an empty value counts as unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();
// A fixed environment (tests, and callers that snapshot the process once).
EnvLookup env_from(std::map<std::string, std::string, std::less<>> vars);

// AWS_EC2_METADATA_DISABLED is "true" in any letter case.
bool instance_metadata_disabled(const EnvLookup& env);

using IniSection = std::map<std::string, std::string, std::less<>>;
using IniFile = std::map<std::string, IniSection, std::less<>>;

// The two shared files. Sections are profile names: "[profile x]" in the
// config file and "[x]" in the credentials file both give "x"; "[default]" is
// "default" in both. Nested sub-properties (indented lines under "key =")
// are kept as "key.sub".
IniFile parse_ini(std::string_view text, bool config_file);

struct SharedConfig {
  std::string profile;        // AWS_PROFILE, else "default"
  std::string config_path;    // AWS_CONFIG_FILE, else ~/.aws/config
  std::string credentials_path;  // AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials
  IniFile profiles;           // both files merged; the credentials file wins per key
  // The merged settings of one profile; nullptr when it is absent.
  const IniSection* find(std::string_view name) const;
  const IniSection* selected() const { return find(profile); }
};

// Reads both files (a missing file is empty; an unreadable one is an error).
SharedConfig load_shared_config(const EnvLookup& env);

// The region from the sources that need no network, in order: `configured`
// (a section's key), AWS_REGION, AWS_DEFAULT_REGION, the profile's `region`.
std::optional<std::string> static_region(const std::optional<std::string>& configured, const EnvLookup& env,
                                         const SharedConfig& shared);

class NoRegionError : public Error {
 public:
  using Error::Error;
};

// The AWS services the layer speaks to.
enum class Service { S3, SecretsManager, Sts };
std::string_view signing_name(Service s);  // "s3", "secretsmanager", "sts"

struct Endpoint {
  std::string url;      // scheme://host[:port][/base-path], no trailing "/"
  bool custom = false;  // from configuration or the environment, not the service default
};

// The endpoint in this order: `configured` (a section's key), then
// AWS_ENDPOINT_URL_<SERVICE>, AWS_ENDPOINT_URL, then the regional default.
// Throws Error when a configured value is not an http(s) URL.
Endpoint resolve_endpoint(Service service, const std::optional<std::string>& configured, const EnvLookup& env,
                          std::string_view region);

// S3 object address: virtual-hosted by default; path style for a custom
// endpoint (S3-compatible stores need it) and for bucket names with dots
// (they break the wildcard certificate).
bool s3_path_style(const Endpoint& endpoint, std::string_view bucket);
// "https://bucket.s3.us-east-1.amazonaws.com/a/b" or "http://host:9000/bucket/a/b";
// the key is encoded with "/" kept. `query` is appended after "?" as given.
std::string s3_object_url(const Endpoint& endpoint, std::string_view bucket, std::string_view key,
                          std::string_view query = {});

}  // namespace velmar::base::aws
