/*
 * Holds the named settings in a map and mirrors them in a JSON file. Load fills the map before
 * anyone else has the object, so it takes no lock; afterwards Get and Set share the mutex. Set
 * changes the map first, then has save write all of it out, and puts the old map back if that
 * fails.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "comm/json_codec.hpp"

namespace wren::configer {
namespace {

// Reads errno, so it must be called before anything else can change it.
Error sysError(const std::string& what, const std::string& path) {
    return Error(what + " " + path + ": " + std::strerror(errno));
}

// Writes all of `data` to `fd`.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take only part of the data; the loop drops what was taken and goes on with the
        // rest. After EINTR nothing was taken, so the same bytes are tried again.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A missing or null member is no error and leaves `out` as it was, so
// {"value":"x","devValue":null} loads with an empty devValue. Any other type that is not a string
// fails the whole load.
Status memberOf(const comm::Json& entry, const char* key, std::string& out, const std::string& name) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail("setting " + name + ": \"" + key + "\" must be a text");
    out = it->get<std::string>();
    return {};
}

}  // namespace

Result<std::unique_ptr<Settings>> Settings::Load(std::string path) {
    auto s = std::make_unique<Settings>(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // No file yet: start empty, and the first successful Set creates it.
        if (errno == ENOENT) return s;
        return Fail(sysError("cannot read", path));
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto doc = comm::ParseJson(text.str());
    if (!doc) return Fail(Error::Wrap("settings file " + path, doc.error()));
    if (!doc->is_object()) return Fail("settings file " + path + ": not a JSON object");
    for (const auto& [name, entry] : doc->items()) {
        if (!entry.is_object()) return Fail("setting " + name + ": not a JSON object");
        Setting setting;
        if (auto st = memberOf(entry, "value", setting.value, name); !st) return Fail(st.error());
        if (auto st = memberOf(entry, "devValue", setting.devValue, name); !st) return Fail(st.error());
        s->byName_.emplace(name, std::move(setting));
    }
    return s;
}

Result<Setting> Settings::Get(const std::string& name) const {
    std::lock_guard lk(mu_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return Fail("no setting named \"" + name + "\"");
    // Returns a copy, made under the lock, so a later Set cannot change what the caller holds.
    return it->second;
}

Status Settings::Set(const std::string& name, const std::string& value, const std::string& devValue) {
    if (name.empty()) return Fail("a setting needs a name");
    // Since an empty text means "leave as is", a stored text can be replaced here but not cleared.
    if (value.empty() && devValue.empty()) return Fail("nothing to set for \"" + name + "\"");
    std::lock_guard lk(mu_);
    // The copy is taken before operator[] below, which adds an entry for a new name; restoring it
    // removes that entry too.
    const auto before = byName_;
    Setting& s = byName_[name];
    if (!value.empty()) s.value = value;
    if (!devValue.empty()) s.devValue = devValue;
    if (auto st = save(); !st) {
        byName_ = before;  // memory and file stay the same
        return st;
    }
    return {};
}

// Takes no lock itself: Set calls it with the mutex held, and locking again would deadlock.
Status Settings::save() const {
    comm::Json doc = comm::Json::object();
    for (const auto& [name, s] : byName_) doc[name] = {{"value", s.value}, {"devValue", s.devValue}};
    const std::string text = doc.dump(2) + "\n";
    // The same directory as the target, so the rename stays within one file system. The process id
    // keeps processes apart; threads sharing this object are kept apart by Set's lock.
    const std::string tmp = path_ + ".tmp." + std::to_string(::getpid());
    {
        // Readable by the owner only, and the settings file takes on this mode when the rename
        // replaces it.
        Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        if (f.fd < 0) return Fail(sysError("cannot create", tmp));
        // The data must be on disk before the rename, or a crash could leave the real name on an
        // incomplete file.
        if (!writeAll(f.fd, text) || ::fsync(f.fd) != 0) {
            // The message is built before unlink, which may overwrite errno.
            auto err = sysError("cannot write", tmp);
            ::unlink(tmp.c_str());
            return Fail(err);
        }
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        auto err = sysError("cannot replace", path_);
        ::unlink(tmp.c_str());
        return Fail(err);
    }
    return {};
}

}  // namespace wren::configer
