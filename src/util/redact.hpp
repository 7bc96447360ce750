#pragma once
// Masks secrets in printed values: every printed secret becomes the same fixed run of
// asterisks, so no character of it, nor its length, ever reaches the console.
#include <string>
#include <string_view>

namespace wren::redact {

inline constexpr std::string_view kMask = "******";

// The URL (or a comma-separated list of URLs) with the password of each user part
// replaced by kMask: "nats://u:p@h:4222" -> "nats://u:******@h:4222".
std::string MaskUrlPassword(std::string_view urls);

}  // namespace wren::redact
