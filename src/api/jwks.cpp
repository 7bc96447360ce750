/*
 * Keeps a set of public signature keys read from a file and replaces it when the file changes.
 * Open loads the file once, failing if that gives no usable key, and starts a thread that calls
 * Poll after each interval. Poll compares the file's stamp with the last one seen and loads again
 * only when they differ; Parse builds the new set, leaving out the entries keyOf refuses. poll_
 * makes polls take turns, while keysMutex_ is held just for the swap of the pointer.
 */
#include "api/jwks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <iterator>

#include "log/log.hpp"
#include "util/console.hpp"
#include "util/crypto.hpp"

namespace wren::api::jwks {
namespace {

using Json = nlohmann::json;

// A member that is missing and one that is not a string both give an empty text, so a numeric
// "alg" counts as no "alg".
std::string text(const Json& key, const char* name) {
    const auto it = key.find(name);
    return it != key.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives the decoded bytes, not the text: an "e" of AQAB becomes the bytes 01 00 01, which is
// 65537.
Result<std::string> member(const Json& key, const char* name) {
    const std::string t = text(key, name);
    if (t.empty()) return Fail(fmt::format("no \"{}\"", name));
    auto raw = crypto::Base64UrlDecode(t);
    if (!raw || raw->empty()) return Fail(fmt::format("\"{}\" is not base64url", name));
    return std::move(*raw);
}

// The key, with the algorithm its type fixes, or why it is not used.
Result<crypto::PublicKey> keyOf(const Json& key) {
    if (!key.is_object()) return Fail("not an object");
    // An absent "use" is accepted; one of another type compares unequal to the string and is
    // refused.
    if (const auto use = key.find("use"); use != key.end() && *use != "sig") return Fail("\"use\" is not \"sig\"");
    const std::string kty = text(key, "kty");
    const std::string alg = text(key, "alg");
    if (kty == "RSA") {
        // The algorithm follows from the key type; "alg" may be left out but may not name another
        // one.
        if (!alg.empty() && alg != "RS256") return Fail(fmt::format("\"alg\" {} is not accepted (RS256 is)", alg));
        auto n = member(key, "n");
        if (!n) return std::unexpected(n.error());
        auto e = member(key, "e");
        if (!e) return std::unexpected(e.error());
        return crypto::PublicKey::Rsa(*n, *e);
    }
    if (kty == "EC") {
        if (text(key, "crv") != "P-256") return Fail("\"crv\" is not P-256");
        if (!alg.empty() && alg != "ES256") return Fail(fmt::format("\"alg\" {} is not accepted (ES256 is)", alg));
        auto x = member(key, "x");
        if (!x) return std::unexpected(x.error());
        auto y = member(key, "y");
        if (!y) return std::unexpected(y.error());
        return crypto::PublicKey::EcP256(*x, *y);
    }
    // A symmetric key here would be a shared secret published as a "public" key.
    return Fail(fmt::format("\"kty\" {} is not accepted (RSA and EC are)", kty.empty() ? "(none)" : kty));
}

}  // namespace

Result<Parsed> Parse(std::string_view text) {
    // With exceptions turned off, malformed text gives a discarded value, which the next test
    // catches.
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array())
        return Fail("not a JWKS: {\"keys\": [...]}");
    auto set = std::make_shared<KeySet>();
    Parsed out;
    size_t i = 0;
    for (const Json& k : doc["keys"]) {
        // Qualified because the parameter text hides the function of that name.
        const std::string kid = k.is_object() ? jwks::text(k, "kid") : std::string();
        const std::string name = kid.empty() ? fmt::format("key {}", i) : fmt::format("key {} (kid {})", i, kid);
        // Counted before the key is judged, so the names in messages match positions in the array
        // even after skipped entries.
        ++i;
        auto key = keyOf(k);
        if (!key) {
            out.skipped.push_back(name + ": " + key.error().Text());
            continue;
        }
        set->keys.push_back({kid, std::move(*key)});
    }
    // An empty set is an error, so a reload that finds no usable key cannot displace the keys in
    // force. The message carries the reason for each skipped entry.
    if (set->keys.empty()) {
        std::string why = "no usable key";
        for (const auto& s : out.skipped) why += "; " + s;
        return Fail(std::move(why));
    }
    out.keys = std::move(set);
    return out;
}

// What tells one version of the file from another; a file that is not there has none.
bool Source::stampOf(const std::string& path, Stamp& stamp) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        stamp = {};
        return false;
    }
    // Device and inode reveal a file renamed into place even if size and time are equal; the time
    // is in nanoseconds.
    stamp = {st.st_dev, st.st_ino, st.st_size,
             static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    return true;
}

// The stamp is taken before the content is read. If the file changes in between, the stamp kept is
// the older one, and the next Poll sees a difference and loads again.
Result<Parsed> Source::load(Stamp& stamp) const {
    if (!stampOf(path_, stamp)) return Fail(fmt::format("{}: {}", path_, Reason(errno)));
    if (stamp.size > static_cast<off_t>(kMaxFileBytes))
        return Fail(fmt::format("{}: larger than {} bytes", path_, kMaxFileBytes));
    std::ifstream in(path_, std::ios::binary);
    if (!in) return Fail(fmt::format("{}: {}", path_, Reason(errno)));
    std::string body{std::istreambuf_iterator<char>(in), {}};
    auto parsed = Parse(body);
    if (!parsed) return Fail(Error::Wrap(path_, parsed.error()));
    return parsed;
}

Result<std::shared_ptr<Source>> Source::Open(std::string path, std::chrono::milliseconds interval) {
    std::shared_ptr<Source> s(new Source(std::move(path)));
    Stamp stamp;
    auto first = s->load(stamp);
    if (!first) return std::unexpected(first.error());
    s->seen_ = stamp;
    s->keys_ = first->keys;
    for (const auto& why : first->skipped) console::Println("jwt.jwksFile: skipped", why);
    // Files are read here, never on an I/O thread. The thread holds the source by address:
    // the destructor stops and joins it first.
    s->checker_ = std::jthread([src = s.get(), interval](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is always false, so both a timeout and a stop request enter the body, and
        // the test there tells them apart. The first poll comes one interval after Open.
        while (!cv.wait_for(lock, stop, interval, [] { return false; })) {
            if (stop.stop_requested()) return;
            src->Poll();
        }
    });
    return s;
}

Source::~Source() {
    // There is no thread when Open failed on its first load. Otherwise it is joined here, before
    // the members that Poll uses are destroyed.
    if (checker_.joinable()) {
        checker_.request_stop();
        checker_.join();
    }
}

Source::Change Source::Poll() {
    std::lock_guard hold(poll_);
    Stamp stamp;
    // The result is not needed: a missing file gives the empty stamp, which differs from the last
    // good one. The load then fails once, and later polls report None until the file is back.
    stampOf(path_, stamp);
    if (stamp == seen_) return Change::None;
    auto loaded = load(stamp);
    // Set before the outcome is looked at, so a bad file is reported once and not at every
    // interval.
    seen_ = stamp;
    if (!loaded) {
        console::Println("jwt.jwksFile: the keys in force stay:", loaded.error().Text());
        log::Error("jwt.jwksFile: the keys in force stay:", loaded.error());
        return Change::Refused;
    }
    // A copy, so that after the swap loaded->keys still names the new set for the count printed
    // below. Being declared outside the locked block, the old set is freed without holding the
    // lock.
    std::shared_ptr<const KeySet> old = loaded->keys;
    {
        std::lock_guard hold(keysMutex_);
        keys_.swap(old);
    }  // the old set goes when its last request lets go of it, here at the latest
    for (const auto& why : loaded->skipped) console::Println("jwt.jwksFile: skipped", why);
    console::Println("jwt.jwksFile:", loaded->keys->keys.size(), "keys in force from", path_);
    return Change::Loaded;
}

}  // namespace wren::api::jwks
