#pragma once
// Reading the service's JSON answers in content tests.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"

namespace wren::e2e {

// The envelope of an answer that must have come with HTTP status 200.
inline nlohmann::json Envelope(const std::optional<HttpResponse>& r) {
    EXPECT_TRUE(r.has_value());
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    return nlohmann::json::parse(r->body, nullptr, false);
}

// The "query" parameter carrying a JSON filter.
inline std::string QueryParam(const nlohmann::json& filter) {
    std::string out;
    for (unsigned char c : filter.dump()) {
        if (std::isalnum(c)) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return "query=" + out;
}

}  // namespace wren::e2e
