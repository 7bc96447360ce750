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

// The password of the URL's user part, as MaskUrlPassword finds it (the last "@" ends the
// user part); empty when there is none.
std::string_view UrlPassword(std::string_view url);

// Outside libraries quote parts of what they were given in their own texts: a driver that
// splits a password with a raw "@" names its tail as a host ("Failed to resolve
// 'ret1@127.0.0.1'"). A secret registered here, before such a library sees it, is masked
// by Scrub in every text of that library. Safe from any thread.
void RegisterSecret(std::string_view secret);

// Registers the password of each URL of a comma-separated list.
void RegisterUrlPasswords(std::string_view urls);

// The text with every part of it that is a piece of a registered secret masked: the whole
// secret, any run of at least four of its characters, and a shorter run when an "@"
// follows it (a misread user part). Texts without a registered secret come back unchanged.
std::string Scrub(std::string_view text);

}  // namespace wren::redact
