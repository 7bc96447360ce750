#pragma once
// The public keys of an identity provider, from a JWKS file (RFC 7517): the keys its RS256
// and ES256 tokens are checked with. The file is checked again every second on a thread of
// its own, so keys rotate without a restart; the requests only copy the pointer to the set
// in force.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "util/error.hpp"
#include "util/signature.hpp"

namespace wren::api::jwks {

struct Key {
    std::string kid;  // empty when the key has none
    crypto::PublicKey key;
};

// Immutable once made: a rotation swaps the whole set.
struct KeySet {
    std::vector<Key> keys;
};

struct Parsed {
    std::shared_ptr<const KeySet> keys;
    std::vector<std::string> skipped;  // why each key that is not used was left out
};

// The signing keys of a JWKS document. The algorithm is the key's: "kty" RSA gives RS256,
// "kty" EC with "crv" P-256 gives ES256; a key whose "alg" names another, whose "use" is not
// "sig", or of another type (a symmetric "oct" key above all) is skipped. A document that
// is not {"keys": [...]} or leaves no key is refused.
Result<Parsed> Parse(std::string_view text);

inline constexpr size_t kMaxFileBytes = 1 << 20;

// The file named by jwt.jwksFile and the key set it gave last.
class Source {
public:
    // Reads the file now (a file that does not load is the error), then checks it every
    // `interval` until destroyed.
    static Result<std::shared_ptr<Source>> Open(std::string path,
                                                std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    std::shared_ptr<const KeySet> Keys() const {
        std::lock_guard hold(keysMutex_);
        return keys_;
    }

    enum class Change { None, Loaded, Refused };
    // Reads the file again if it changed since the last look. A file that does not load
    // keeps the keys in force, and says why once per change of the file.
    Change Poll();

private:
    struct Stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        int64_t mtimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    explicit Source(std::string path) : path_(std::move(path)) {}
    static bool stampOf(const std::string& path, Stamp& stamp);
    Result<Parsed> load(Stamp& stamp) const;

    const std::string path_;
    // Held only to copy or swap the pointer, never across a suspension or a file read.
    mutable std::mutex keysMutex_;
    std::shared_ptr<const KeySet> keys_;
    Stamp seen_;       // the checker's own: the file as last looked at
    std::mutex poll_;  // Poll's own state: the checker and a caller may poll at once
    std::jthread checker_;
};

}  // namespace wren::api::jwks
