// The built-in trust anchors of the AgentCore shell connection (generated
// into root_certs.cpp by gen_root_certs.sh).
#pragma once

#include <cstddef>
#include <string_view>

namespace velmar::core::bridge {

// How many certificates root_certs_pem() holds.
extern const std::size_t kRootCertCount;
// Concatenated PEM certificates.
std::string_view root_certs_pem() noexcept;

}  // namespace velmar::core::bridge
