#pragma once
// A cookie-backed session store: the values live in the client's cookie, signed with the
// store's key so a client cannot forge or alter them. Nothing is issued until Save().
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace wren::http {

class CookieStore {
public:
    // `key` signs the cookies; a secret, never printed.
    CookieStore(std::string name, std::string key, int64_t maxAgeSeconds = 30 * 24 * 3600);

    const std::string& Name() const { return name_; }
    int64_t MaxAge() const { return maxAge_; }

    std::string Encode(const std::map<std::string, std::string>& values, int64_t nowUnix) const;
    // None when the cookie is malformed, forged or older than the maximum age.
    std::optional<std::map<std::string, std::string>> Decode(std::string_view cookie, int64_t nowUnix) const;

private:
    std::string mac(std::string_view payload, std::string_view stamp) const;
    std::string name_;
    std::string key_;
    int64_t maxAge_;
};

// The session of one request; read lazily from the request cookie.
class Session {
public:
    Session(const CookieStore* store, Context& c) : store_(store), c_(&c) {}

    std::optional<std::string> Get(std::string_view key);
    void Set(std::string key, std::string value);
    void Delete(std::string_view key);
    // Issues the cookie with the current values on the response.
    void Save();

private:
    void load();
    const CookieStore* store_;
    Context* c_;
    std::optional<std::map<std::string, std::string>> values_;
};

// The middleware: every request gets a session handle of `store`.
HandlerFunc Sessions(std::shared_ptr<const CookieStore> store);

}  // namespace wren::http
