/*
 * Keeps a map of strings in a cookie of three parts joined by dots: Base64url JSON, the issue time
 * in Unix seconds, and an HMAC-SHA256 over both. The Sessions middleware puts the store into the
 * Context, and a Session then decodes the request cookie at first use, works on its own copy and
 * encodes that copy in Save. Changes without a Save are lost. The values are signed but not
 * encrypted, so the client can read them.
 */
#include "http/cookie_session.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <stdexcept>

#include "util/crypto.hpp"
#include "util/json.hpp"

namespace wren::http {
namespace {
int64_t nowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

CookieStore::CookieStore(std::string name, std::string key, int64_t maxAgeSeconds)
    : name_(std::move(name)), key_(std::move(key)), maxAge_(maxAgeSeconds) {}

// The cookie name is part of the signed text, so a value issued under one name does not verify
// under another with the same key. Decode splits at the first two dots, so payload and stamp
// contain none and the boundary between them is unambiguous.
std::string CookieStore::mac(std::string_view payload, std::string_view stamp) const {
    std::string msg = name_;
    msg += '.';
    msg += payload;
    msg += '.';
    msg += stamp;
    const auto d = crypto::HmacSha256(key_, msg);
    return crypto::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string CookieStore::Encode(const std::map<std::string, std::string>& values, int64_t now) const {
    json::Writer w;
    w.BeginObject();
    for (const auto& [k, v] : values) w.Key(k).String(v);
    w.EndObject();
    const std::string payload = crypto::Base64UrlEncode(w.Out());
    const std::string stamp = std::to_string(now);
    return payload + '.' + stamp + '.' + mac(payload, stamp);
}

std::optional<std::map<std::string, std::string>> CookieStore::Decode(std::string_view cookie, int64_t now) const {
    const size_t a = cookie.find('.');
    // Without the test for npos, a + 1 would wrap to 0 and search from the start. For "x.5.sig", a
    // is 1 and b is 3, giving payload "x" and stamp "5".
    const size_t b = a == std::string_view::npos ? a : cookie.find('.', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    const std::string_view payload = cookie.substr(0, a);
    const std::string_view stamp = cookie.substr(a + 1, b - a - 1);
    // The signature is checked before the stamp and JSON are parsed, so only text signed with the
    // key gets that far.
    if (!crypto::ConstantTimeEqual(mac(payload, stamp), cookie.substr(b + 1))) return std::nullopt;
    int64_t issued = 0;
    auto [p, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), issued);
    // The whole stamp must be a number, so "12x" is refused. An age equal to the maximum still
    // passes: with the default, 2592000 seconds is accepted and 2592001 is not.
    if (ec != std::errc{} || p != stamp.data() + stamp.size() || now - issued > maxAge_) return std::nullopt;
    auto raw = crypto::Base64UrlDecode(payload);
    if (!raw) return std::nullopt;
    // With exceptions turned off, bad JSON yields a discarded value, which is not an object
    // either, so the next check covers both cases.
    auto doc = nlohmann::json::parse(*raw, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it->is_string()) out[it.key()] = it->get<std::string>();
    return out;
}

void Session::load() {
    if (values_) return;
    // Setting an empty map first means a missing store, or an absent or refused cookie, gives an
    // empty session, and the cookie is decoded at most once. The other methods rely on values_
    // being set after load().
    values_.emplace();
    if (!store_) return;
    if (auto cookie = c_->Cookie(store_->Name())) {
        if (auto v = store_->Decode(*cookie, nowUnix())) values_ = std::move(*v);
    }
}

std::optional<std::string> Session::Get(std::string_view key) {
    load();
    auto it = values_->find(std::string(key));
    if (it == values_->end()) return std::nullopt;
    return it->second;
}

void Session::Set(std::string key, std::string value) {
    load();
    (*values_)[std::move(key)] = std::move(value);
}

void Session::Delete(std::string_view key) {
    load();
    values_->erase(std::string(key));
}

void Session::Save() {
    if (!store_) throw std::logic_error("session used on a route without the session middleware");
    // Loading here lets a Save without changes reissue the existing values under a new stamp,
    // which renews their lifetime.
    load();
    std::string cookie = store_->Name();
    cookie += '=';
    cookie += store_->Encode(*values_, nowUnix());
    cookie += "; Path=/; Max-Age=" + std::to_string(store_->MaxAge()) + "; HttpOnly; SameSite=Lax";
    c_->SetHeader("Set-Cookie", cookie);
}

HandlerFunc Sessions(std::shared_ptr<const CookieStore> store) {
    // The lambda's shared_ptr keeps the store alive for the raw pointer the Context holds. It need
    // not call Next, since the chain loop goes on by itself.
    return [store = std::move(store)](Context& c) { c.SetSessionStore(store.get()); };
}

}  // namespace wren::http
