// Backup and restore of a site without MongoDB's own tools: every collection of the
// database (documents as BSON, with their indexes) and the upload folders in one tar file,
// with a manifest naming the versions and what each part holds.
//   wren-backup dump    [--uri URL] [--uploads DIR] [--out FILE]
//   wren-backup restore [--uri URL] [--uploads DIR] [--drop] FILE
//   wren-backup verify  FILE
// URL defaults to $MONGO (the URL the service would use), DIR to the working directory
// (upload.dir's default; the package's service works in /var/lib/wren).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "archive.hpp"
#include "store/mongo.hpp"
#include "util/build_info.hpp"
#include "util/console.hpp"
#include "util/crypto.hpp"
#include "util/redact.hpp"

namespace {

using namespace wren;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: wren-backup dump    [--uri URL] [--uploads DIR] [--out FILE]\n"
    "       wren-backup restore [--uri URL] [--uploads DIR] [--drop] FILE\n"
    "       wren-backup verify  FILE\n"
    "  --uri URL      the database (default: $MONGO); its path names the database\n"
    "  --uploads DIR  the folder holding files/ and images/ (default: the working directory)\n"
    "  --out FILE     the archive to write (default: wren-DATABASE-YYYYMMDDTHHMMSSZ.tar)\n"
    "  --drop         replace collections that hold documents, and the upload folders' files\n";
// Written to the manifest by dump and required by verify, and so by restore as well. Raising it
// makes this tool refuse the archives written before.
constexpr int kFormat = 1;
// Starts the name of each entry that dump writes. verify rejects an archive with any other name in
// it, which is why restore can cut this many characters off without looking.
constexpr std::string_view kRoot = "wren-backup/";
// The most bytes taken from an upload file or an archive entry in one read, so large uploads pass
// through without being held whole in memory.
constexpr size_t kChunk = 1 << 20;

// An empty string means that the option was not given; dump then makes up the archive's name and
// parseArgs looks for the database in the environment.
struct Args {
    std::string command, uri, uploads = ".", out, file;
    bool drop = false;
};

// Returns what is wrong with the command line as text, or nothing when it can be used. Note the
// direction: a result that holds a value is the failure.
std::optional<std::string> parseArgs(int argc, char** argv, Args& a) {
    if (argc < 2) return "a command is needed";
    a.command = argv[1];
    if (a.command != "dump" && a.command != "restore" && a.command != "verify")
        return fmt::format("unknown command {}", a.command);
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the argument after the option and moves i onto it, so that the loop does not see
        // the value as an argument of its own. False when the option stands last.
        auto value = [&](std::string& out) -> bool {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (arg == "--drop") a.drop = true;
        else if (arg == "--uri") {
            if (!value(a.uri)) return "--uri needs a value";
        } else if (arg == "--uploads") {
            if (!value(a.uploads)) return "--uploads needs a value";
        } else if (arg == "--out") {
            // The first argument without a leading dash becomes the archive's name. A second one
            // finds a.file filled and is reported as unexpected.
            if (!value(a.out)) return "--out needs a value";
        } else if (!arg.starts_with("-") && a.file.empty()) a.file = arg;
        else return fmt::format("unexpected argument {}", arg);
    }
    if (a.command != "dump" && a.file.empty()) return fmt::format("{} needs the archive's name", a.command);
    // verify works on the archive alone and needs no database. For the other commands --uri wins,
    // and an empty value given there falls back to MONGO too.
    if (a.uri.empty() && a.command != "verify") {
        const char* env = std::getenv("MONGO");
        if (env == nullptr || *env == '\0') return "no database: give --uri URL or set MONGO";
        a.uri = env;
    }
    return std::nullopt;
}

// Progress on a terminal: one line rewritten in place; elsewhere only the line per part.
class Progress {
public:
    Progress() : tty_(::isatty(STDERR_FILENO) == 1) {}
    void Step(std::string_view what, int64_t done, int64_t total) {
        // Only multiples of 1000 are shown, so a call for each document costs little. The carriage
        // return puts the next text over the last, and no newline follows until Done.
        if (!tty_ || done % 1000 != 0) return;
        console::WriteErr(fmt::format("\r{} {}/{}", what, done, total));
    }
    // On a terminal the escape sequence erases the counter first; without it, the end of a longer
    // counter line would stay visible behind a shorter final line.
    void Done(std::string line) { console::WriteErr(fmt::format("{}{}\n", tty_ ? "\r\x1b[K" : "", line)); }

private:
    bool tty_;
};

struct Mongo {
    // Members are destroyed in reverse order, so db is released before the client it was obtained
    // from. Keep client declared first.
    mongo::ClientPtr client;
    mongo::DatabasePtr db;
    std::string name;
};

// Checks the URL and prepares the handles; the driver contacts the server only with the first
// operation. An unreachable server therefore shows up in the caller's first command, not here.
Result<Mongo> connect(const std::string& url) {
    mongo::Init();
    bson_error_t err;
    mongo::UriPtr uri(mongoc_uri_new_with_error(url.c_str(), &err));
    if (!uri) return Fail(fmt::format("the database URL: {}", mongo::FromBson(err).Text()));
    // The pointer belongs to uri, so the name is copied into m.name before uri is released at the
    // end of this function.
    const char* name = mongoc_uri_get_database(uri.get());
    if (name == nullptr || *name == '\0') return Fail("the database URL names no database (mongodb://HOST/DATABASE)");
    Mongo m;
    m.client.reset(mongoc_client_new_from_uri(uri.get()));
    if (!m.client) return Fail("the database URL cannot make a client");
    // With this error API the driver puts server errors in a domain of their own and keeps the
    // server's codes, which the create and drop calls below compare against.
    mongoc_client_set_error_api(m.client.get(), MONGOC_ERROR_API_VERSION_2);
    m.name = name;
    m.db.reset(mongoc_client_get_database(m.client.get(), name));
    return m;
}

// Runs one command given as JSON and returns the whole reply. Relaxed extended JSON writes
// ordinary numbers and strings plainly, so the caller can read a member such as "version"
// directly.
Result<Json> command(Mongo& m, const char* json) {
    bson_error_t err;
    mongo::BsonPtr cmd(bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &err));
    mongo::StackBson reply;
    if (!mongoc_database_command_simple(m.db.get(), cmd.get(), nullptr, reply.get(), &err))
        return Fail(mongo::FromBson(err));
    mongo::TextPtr text(bson_as_relaxed_extended_json(reply.get(), nullptr));
    return Json::parse(text.get());
}

// The driver returns an array of strings that ends with a null pointer; bson_strfreev frees the
// strings and the array together.
struct StrvFree {
    void operator()(char** v) const { bson_strfreev(v); }
};

Result<std::vector<std::string>> collections(Mongo& m) {
    bson_error_t err;
    std::unique_ptr<char*, StrvFree> names(mongoc_database_get_collection_names_with_opts(m.db.get(), nullptr, &err));
    if (!names) return Fail(mongo::FromBson(err));
    std::vector<std::string> out;
    // Collections whose names start with "system." are left out, as they belong to the server.
    // Sorting the others gives the archive an order that does not depend on the server's reply.
    for (char** n = names.get(); *n != nullptr; ++n)
        if (!std::string_view(*n).starts_with("system.")) out.emplace_back(*n);
    std::sort(out.begin(), out.end());
    return out;
}

// Canonical extended JSON keeps the BSON type of each value, for example a 32-bit integer apart
// from a double. Index definitions pass through the archive as text and are turned back into BSON
// on restore, so plain JSON would lose these types.
std::string canonical(const bson_t* doc) {
    mongo::TextPtr text(bson_as_canonical_extended_json(doc, nullptr));
    return text.get();
}

// The upload folders' regular files, relative to `root`, in name order.
std::vector<std::string> uploadFiles(const fs::path& root) {
    std::vector<std::string> out;
    for (const char* folder : {"files", "images"}) {
        std::error_code ec;
        // A site without one of the folders is no error; that folder adds nothing to the list.
        if (!fs::is_directory(root / folder, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(root / folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file(ec)) out.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// --- dump -----------------------------------------------------------------------------

Result<Json> dumpCollection(Mongo& m, const std::string& name, backup::ArchiveWriter& out, Progress& progress,
                            std::string& readConcern) {
    mongo::CollectionPtr coll(mongoc_client_get_collection(m.client.get(), m.name.c_str(), name.c_str()));
    Json indexes = Json::array();
    {
        mongo::CursorPtr cursor(mongoc_collection_find_indexes_with_opts(coll.get(), nullptr));
        const bson_t* doc;
        while (mongoc_cursor_next(cursor.get(), &doc)) indexes.push_back(Json::parse(canonical(doc)));
        bson_error_t err;
        if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    }
    // The indexes go before the documents, and restore depends on that order: it remembers this
    // part until the .bson entry that follows.
    if (auto st = out.Begin(fmt::format("{}db/{}.indexes.json", kRoot, name)); !st) return Fail(st.error());
    if (auto st = out.Write(indexes.dump(2) + "\n"); !st) return Fail(st.error());
    if (auto st = out.End(); !st) return Fail(st.error());

    bson_error_t err;
    // Serves only as the total on the progress line, so a failed or inexact estimate does no harm.
    // The manifest gets the number of documents really written.
    const int64_t estimate = mongoc_collection_estimated_document_count(coll.get(), nullptr, nullptr, nullptr, &err);
    // One cursor in _id order: each document once, as it stood when the cursor reached it. A
    // server that can read one point in time (a replica set) gives the collection as of one
    // moment; otherwise the plain read is taken and the manifest says so.
    for (const std::string& level : {readConcern, std::string("local")}) {
        // The first pass uses the level the caller holds, the second is the plain read. If
        // readConcern is already "local", the first pass is the plain read and returns from the
        // loop.
        const std::string opts = level == "local" ? R"({"sort": {"_id": 1}})"
                                                  : R"({"sort": {"_id": 1}, "readConcern": {"level": "snapshot"}})";
        mongo::BsonPtr optsDoc(bson_new_from_json(reinterpret_cast<const uint8_t*>(opts.c_str()), -1, &err));
        mongo::BsonPtr filter(bson_new());
        mongo::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), optsDoc.get(), nullptr));
        // The first document (or the refusal of the read concern) before anything is written.
        const bson_t* doc = nullptr;
        bool more = mongoc_cursor_next(cursor.get(), &doc);
        // No document and no error means an empty collection: the code goes on and writes an empty
        // .bson entry with a count of 0, so that restore creates the collection again.
        if (!more && mongoc_cursor_error(cursor.get(), &err)) {
            if (level != "local") {
                readConcern = "local";  // the server cannot read at a point in time: the rest read plainly
                continue;
            }
            return Fail(fmt::format("reading {}: {}", name, mongo::FromBson(err).Text()));
        }
        if (auto st = out.Begin(fmt::format("{}db/{}.bson", kRoot, name)); !st) return Fail(st.error());
        crypto::Sha256Stream sha;
        int64_t count = 0, bytes = 0;
        for (; more; more = mongoc_cursor_next(cursor.get(), &doc)) {
            // The bytes are written back to back with no separator, since a BSON document begins
            // with its own length. They belong to the cursor and are valid only until it moves on,
            // so they are used at once.
            const std::string_view data(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
            if (auto st = out.Write(data); !st) return Fail(st.error());
            sha.Update(data);
            bytes += doc->len;
            progress.Step(name, ++count, estimate);
        }
        // mongoc_cursor_next returns false both at the end and on a failure. Without this check a
        // broken connection would pass for a complete, shorter collection.
        if (mongoc_cursor_error(cursor.get(), &err))
            return Fail(fmt::format("reading {}: {}", name, mongo::FromBson(err).Text()));
        if (auto st = out.End(); !st) return Fail(st.error());
        progress.Done(fmt::format("dump: {} {} documents", name, count));
        // verify compares the document count, the byte count and the hash with what it finds in
        // the archive, so these keys must stay the same on both sides.
        return Json{{"name", name},
                    {"documents", count},
                    {"bytes", bytes},
                    {"sha256", crypto::Hex(sha.Final())},
                    {"indexes", indexes.size()}};
    }
    return Fail("unreachable");
}

// The hash is taken from the same buffers that go into the archive, so the manifest describes the
// archived bytes even if the file changes while it is read.
Result<Json> dumpFile(const fs::path& root, const std::string& rel, backup::ArchiveWriter& out) {
    std::ifstream in(root / rel, std::ios::binary);
    if (!in) return Fail(fmt::format("open {}: {}", (root / rel).string(), Reason(errno)));
    if (auto st = out.Begin(fmt::format("{}uploads/{}", kRoot, rel)); !st) return Fail(st.error());
    crypto::Sha256Stream sha;
    std::string buf(kChunk, '\0');
    int64_t bytes = 0;
    while (in) {
        // The last read usually comes up short and sets the fail bit, yet gcount still tells how
        // much arrived. A file of 2.5 MiB gives 1, 1 and 0.5 MiB; one of exactly 1 MiB gives a
        // full read and then an empty one.
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::string_view got(buf.data(), static_cast<size_t>(in.gcount()));
        if (got.empty()) break;
        if (auto st = out.Write(got); !st) return Fail(st.error());
        sha.Update(got);
        bytes += static_cast<int64_t>(got.size());
    }
    // The end of the file sets the fail bit as well, so only bad() tells a real read error from a
    // normal end.
    if (in.bad()) return Fail(fmt::format("read {}: {}", (root / rel).string(), Reason(errno)));
    if (auto st = out.End(); !st) return Fail(st.error());
    return Json{{"path", rel}, {"bytes", bytes}, {"sha256", crypto::Hex(sha.Final())}};
}

// The two formats used here give 16 and 20 characters. A longer one must still fit into buf with
// its NUL, because strftime leaves the buffer's contents undefined otherwise.
std::string utcStamp(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

Status dump(const Args& a) {
    auto m = connect(a.uri);
    if (!m) return Fail(m.error());
    // The first request that needs the server: it shows that the database answers before an
    // archive is created, and its version goes into the manifest.
    auto info = command(*m, R"({"buildInfo": 1})");
    if (!info) return Fail(fmt::format("the database does not answer: {}", info.error().Text()));
    auto names = collections(*m);
    if (!names) return Fail(names.error());
    const std::string path = a.out.empty() ? fmt::format("wren-{}-{}.tar", m->name, utcStamp("%Y%m%dT%H%M%SZ")) : a.out;
    // Written under another name and renamed once whole: a dump cut short never looks like one.
    const std::string partial = path + ".partial";
    auto out = backup::ArchiveWriter::Create(partial);
    if (!out) return Fail(out.error());
    Progress progress;
    // Passed by reference to each dumpCollection call. Once the server refuses the snapshot, the
    // value becomes "local" for the collections that follow, and the manifest records the final
    // value.
    std::string readConcern = "snapshot";
    Json colls = Json::array();
    for (const auto& name : *names) {
        auto entry = dumpCollection(*m, name, *out, progress, readConcern);
        if (!entry) return Fail(entry.error());
        colls.push_back(std::move(*entry));
    }
    Json files = Json::array();
    int64_t uploadBytes = 0;
    // The uploads are read after the collections, from the directory as it is then; they are not
    // part of the database's snapshot.
    for (const auto& rel : uploadFiles(a.uploads)) {
        auto entry = dumpFile(a.uploads, rel, *out);
        if (!entry) return Fail(entry.error());
        uploadBytes += (*entry)["bytes"].get<int64_t>();
        files.push_back(std::move(*entry));
    }
    progress.Done(fmt::format("dump: uploads {} files, {} bytes", files.size(), uploadBytes));
    // The manifest comes last because it holds the counts and hashes of the parts before it. That
    // also lets verify take a missing manifest as the sign of a dump that stopped early.
    const Json manifest = {
        {"format", kFormat},
        {"tool", build::VersionLine("wren-backup").substr(0, build::VersionLine("wren-backup").size() - 1)},
        {"server", (*info).value("version", "")},
        {"database", m->name},
        {"createdAt", utcStamp("%Y-%m-%dT%H:%M:%SZ")},
        {"readConcern", readConcern},
        {"collections", std::move(colls)},
        {"uploads", std::move(files)}};
    if (auto st = out->Begin(std::string(kRoot) + "manifest.json"); !st) return st;
    if (auto st = out->Write(manifest.dump(2) + "\n"); !st) return st;
    if (auto st = out->End(); !st) return st;
    // The contents are flushed to disk before the rename, so the final name is not given to a file
    // whose data is still only in memory.
    if (auto st = out->Close(); !st) return st;
    std::error_code ec;
    fs::rename(partial, path, ec);
    if (ec) return Fail(fmt::format("rename {}: {}", partial, ec.message()));
    // Only the archive's path goes out through WriteOut, while progress uses WriteErr, so a script
    // can capture the path by itself.
    console::WriteOut(path + "\n");
    return {};
}

// --- verify ---------------------------------------------------------------------------

struct Seen {
    // What was counted in one entry while reading it. For an upload, documents stays 0 and is not
    // compared.
    int64_t documents = 0, bytes = 0;
    std::string sha256;
};

// Reads the whole archive: every document must be whole BSON and every part must match
// what the manifest says of it. The manifest, when the archive is sound.
Result<Json> verify(const std::string& path, std::vector<std::string>& faults) {
    // Problems are reported in two ways. One that makes further reading pointless, such as a
    // damaged header, is returned as an error; one that leaves the rest readable is added to
    // faults. A returned manifest therefore means a sound archive only if faults is empty too.
    auto in = backup::ArchiveReader::Open(path);
    if (!in) return Fail(in.error());
    std::map<std::string, Seen> colls, files;
    std::optional<Json> manifest;
    for (;;) {
        auto next = in->Next();
        if (!next) return Fail(next.error());
        if (!*next) break;
        const std::string name = (*next)->name;
        if (!name.starts_with(kRoot)) return Fail(fmt::format("not a wren backup: {}", name));
        const std::string rel = name.substr(kRoot.size());
        crypto::Sha256Stream sha;
        Seen seen;
        std::string pending;  // a document's bytes not yet whole
        const bool isBson = rel.starts_with("db/") && rel.ends_with(".bson");
        std::string whole;
        for (;;) {
            auto part = in->Read(kChunk);
            if (!part) return Fail(part.error());
            if (part->empty()) break;
            sha.Update(*part);
            seen.bytes += static_cast<int64_t>(part->size());
            if (rel == "manifest.json" || rel.ends_with(".indexes.json")) whole += *part;
            if (!isBson) continue;
            pending += *part;
            size_t at = 0;
            // A document starts with its length in four bytes, which must all be there before it
            // can be read. Documents may cross the border between two reads: if 1000 bytes of a
            // 3000-byte document have arrived, they stay in pending until the next part completes
            // it.
            while (pending.size() - at >= 4) {
                uint32_t len;
                std::memcpy(&len, pending.data() + at, 4);
                // Five bytes is the smallest BSON document: the length and the closing zero byte.
                if (len < 5) return Fail(fmt::format("{}: a document is damaged (length {})", rel, len));
                // More bytes are needed, or the length is too large. The latter shows at the end
                // of the entry, when bytes are left in pending.
                if (pending.size() - at < len) break;
                bson_t doc;
                // bson_init_static borrows the bytes instead of copying them, so pending must not
                // change while doc is in use. With no flags set, bson_validate checks the
                // structure alone.
                if (!bson_init_static(&doc, reinterpret_cast<const uint8_t*>(pending.data() + at), len) ||
                    !bson_validate(&doc, BSON_VALIDATE_NONE, nullptr))
                    return Fail(fmt::format("{}: document {} is damaged", rel, seen.documents + 1));
                ++seen.documents;
                at += len;
            }
            // Finished documents are removed once per part rather than one by one, which would
            // move the remaining bytes each time.
            pending.erase(0, at);
        }
        if (isBson && !pending.empty()) faults.push_back(fmt::format("{}: the last document is cut short", rel));
        seen.sha256 = crypto::Hex(sha.Final());
        // Cuts off "db/" and ".bson", 3 and 5 characters: "db/users.bson" has 13, so 5 are taken
        // from position 3, giving "users".
        if (isBson) colls[rel.substr(3, rel.size() - 8)] = seen;
        else if (rel.starts_with("uploads/")) files[rel.substr(8)] = seen;
        else if (rel == "manifest.json") {
            try {
                manifest = Json::parse(whole);
            } catch (const std::exception& e) {
                return Fail(fmt::format("the manifest is not JSON: {}", e.what()));
            }
        }
    }
    if (!manifest) return Fail("the archive has no manifest (a dump cut short?)");
    // A manifest without a format reads as 0 and is refused like any other unknown format.
    if (manifest->value("format", 0) != kFormat)
        return Fail(fmt::format("a backup of format {}; this tool reads {}", manifest->value("format", 0), kFormat));
    // Checks in both directions. Each entry that the manifest lists is looked up and then removed
    // from seen, so whatever remains at the end is in the archive without being listed.
    auto compare = [&](const char* what, const Json& listed, std::map<std::string, Seen>& seen, const char* key) {
        for (const auto& c : listed) {
            const std::string name = c.value(key, "");
            const auto it = seen.find(name);
            if (it == seen.end()) {
                faults.push_back(fmt::format("{} {}: in the manifest, not in the archive", what, name));
                continue;
            }
            // Only collections list a document count; uploads lack the key and skip this
            // comparison.
            if (c.contains("documents") && c["documents"].get<int64_t>() != it->second.documents)
                faults.push_back(fmt::format("{} {}: {} documents, the manifest says {}", what, name,
                                             it->second.documents, c["documents"].get<int64_t>()));
            // The defaults cannot match a real entry, whose hash is never empty and whose byte
            // count is never negative. A manifest entry that lacks either value is thus reported
            // as different.
            if (c.value("sha256", "") != it->second.sha256 || c.value("bytes", int64_t{-1}) != it->second.bytes)
                faults.push_back(fmt::format("{} {}: the bytes differ from the manifest's", what, name));
            seen.erase(it);
        }
        for (const auto& [name, _] : seen) faults.push_back(fmt::format("{} {}: not in the manifest", what, name));
    };
    compare("collection", (*manifest)["collections"], colls, "name");
    compare("upload", (*manifest)["uploads"], files, "path");
    return *manifest;
}

// --- restore --------------------------------------------------------------------------

// A relative path below the upload folders, as the archive names it; none for any other.
std::optional<fs::path> uploadTarget(const fs::path& root, const std::string& rel) {
    // "files/a/b.png" becomes that path below root. An absolute path is refused because joining it
    // with root would discard root, and a ".." part because it could lead out of the folder.
    const fs::path p(rel);
    if (p.is_absolute() || p.empty()) return std::nullopt;
    const auto first = *p.begin();
    if (first != "files" && first != "images") return std::nullopt;
    for (const auto& part : p)
        if (part == ".." || part == ".") return std::nullopt;
    return root / p;
}

// Cuts the entry into documents as verify does and inserts them in batches. The minimum length is
// not tested again: restore has verify read the archive before it comes here.
Status insertAll(Mongo& m, const std::string& name, backup::ArchiveReader& in, int64_t total, Progress& progress) {
    mongo::CollectionPtr coll(mongoc_client_get_collection(m.client.get(), m.name.c_str(), name.c_str()));
    std::string pending;
    int64_t count = 0;
    std::vector<mongo::BsonPtr> batch;
    size_t batchBytes = 0;
    // Sends the batch and empties it. An empty batch returns at once because the driver treats an
    // insert of no documents as an error; this happens for an empty collection or when the last
    // batch was just sent.
    auto flush = [&]() -> Status {
        if (batch.empty()) return {};
        std::vector<const bson_t*> docs;
        for (const auto& d : batch) docs.push_back(d.get());
        bson_error_t err;
        mongo::StackBson reply;
        if (!mongoc_collection_insert_many(coll.get(), docs.data(), docs.size(), nullptr, reply.get(), &err))
            return Fail(fmt::format("inserting into {}: {}", name, mongo::FromBson(err).Text()));
        batch.clear();
        batchBytes = 0;
        return {};
    };
    for (;;) {
        auto part = in.Read(kChunk);
        if (!part) return Fail(part.error());
        if (part->empty()) break;
        pending += *part;
        size_t at = 0;
        while (pending.size() - at >= 4) {
            uint32_t len;
            std::memcpy(&len, pending.data() + at, 4);
            if (pending.size() - at < len) break;
            // bson_new_from_data copies the bytes, so the batch stays valid when pending is erased
            // or grows.
            batch.emplace_back(bson_new_from_data(reinterpret_cast<const uint8_t*>(pending.data() + at), len));
            batchBytes += len;
            at += len;
            progress.Step(name, ++count, total);
            // Limits a batch by number and by size. Small documents go out 1000 at a time;
            // documents of 20 KiB go out after the 410th, the first to take the sum past 8 MiB.
            if (batch.size() == 1000 || batchBytes > (8u << 20))
                if (auto st = flush(); !st) return st;
        }
        pending.erase(0, at);
    }
    // The documents left over from the last incomplete batch.
    if (auto st = flush(); !st) return st;
    progress.Done(fmt::format("restore: {} {} documents", name, count));
    return {};
}

Status createIndexes(Mongo& m, const std::string& name, const Json& indexes) {
    // The collection itself, so one that held nothing is there again too.
    bson_error_t err;
    mongo::StackBson reply;
    // Built as JSON and not by pasting text, so that special characters in a collection's name are
    // escaped.
    const std::string create = Json{{"create", name}}.dump();
    mongo::BsonPtr cmd(bson_new_from_json(reinterpret_cast<const uint8_t*>(create.c_str()), -1, &err));
    // A failure with code 48 does not stop the restore; any other one does.
    if (!mongoc_database_command_simple(m.db.get(), cmd.get(), nullptr, reply.get(), &err) && err.code != 48)
        return Fail(fmt::format("creating {}: {}", name, mongo::FromBson(err).Text()));
    Json specs = Json::array();
    // Each definition is copied, so the erasures leave the caller's list alone. A null value, when
    // no index part came before, has nothing to loop over and only the collection is created.
    for (Json spec : indexes) {
        // The server makes the _id index itself together with the collection.
        if (spec.value("name", "") == "_id_") continue;
        // The index version is left for the target server to choose, and "ns" would name the
        // database the dump was taken from, which may not be the one restored into.
        spec.erase("v");
        spec.erase("ns");
        specs.push_back(std::move(spec));
    }
    // The server refuses a createIndexes command with an empty list.
    if (specs.empty()) return {};
    const std::string text = Json{{"createIndexes", name}, {"indexes", specs}}.dump();
    mongo::BsonPtr ci(bson_new_from_json(reinterpret_cast<const uint8_t*>(text.c_str()), -1, &err));
    if (!ci) return Fail(fmt::format("the indexes of {}: {}", name, err.message));
    mongo::StackBson again;
    if (!mongoc_database_command_simple(m.db.get(), ci.get(), nullptr, again.get(), &err))
        return Fail(fmt::format("the indexes of {}: {}", name, mongo::FromBson(err).Text()));
    return {};
}

Status restoreFile(const fs::path& target, backup::ArchiveReader& in) {
    std::error_code ec;
    // The result is not looked at here: if the folder could not be made, opening the file below
    // fails and reports it.
    fs::create_directories(target.parent_path(), ec);
    // The file gets its real name only when all its bytes are written, so an interrupted restore
    // does not leave a half-written upload under that name.
    const fs::path partial = target.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out) return Fail(fmt::format("create {}: {}", partial.string(), Reason(errno)));
        for (;;) {
            auto part = in.Read(kChunk);
            if (!part) return Fail(part.error());
            if (part->empty()) break;
            out.write(part->data(), static_cast<std::streamsize>(part->size()));
        }
        // A failed write leaves the stream in a failed state, so this one check covers the writes
        // in the loop as well as the flush. The block then closes the file before it is renamed.
        if (!out.flush()) return Fail(fmt::format("write {}: {}", partial.string(), Reason(errno)));
    }
    fs::rename(partial, target, ec);
    if (ec) return Fail(fmt::format("rename {}: {}", partial.string(), ec.message()));
    return {};
}

Status restore(const Args& a) {
    std::vector<std::string> faults;
    // The whole archive is read and checked before the database is contacted, so a damaged one is
    // refused while the existing data is still untouched.
    auto manifest = verify(a.file, faults);
    if (!manifest) return Fail(manifest.error());
    if (!faults.empty())
        return Fail(fmt::format("the archive is damaged: {} (wren-backup verify lists all)", faults[0]));
    auto m = connect(a.uri);
    if (!m) return Fail(m.error());
    // Nothing is written unless all of it can be: without --drop, a collection that holds
    // documents is refused before the first insert.
    std::map<std::string, int64_t> totals;
    for (const auto& c : (*manifest)["collections"]) {
        const std::string name = c["name"];
        // Kept for the progress line of insertAll.
        totals[name] = c["documents"].get<int64_t>();
        mongo::CollectionPtr coll(mongoc_client_get_collection(m->client.get(), m->name.c_str(), name.c_str()));
        bson_error_t err;
        mongo::BsonPtr filter(bson_new());
        const int64_t held = mongoc_collection_count_documents(coll.get(), filter.get(), nullptr, nullptr, nullptr,
                                                               &err);
        if (held < 0) return Fail(fmt::format("the database does not answer: {}", mongo::FromBson(err).Text()));
        if (held > 0 && !a.drop)
            return Fail(fmt::format("collection {} holds {} documents; --drop replaces it", name, held));
        // After the refusal above, this is reached only with --drop. Empty collections are dropped
        // too, so that their old indexes do not stay beside the restored ones. Code 26 is let
        // pass, any other failure ends the restore.
        if (held > 0 || a.drop) {
            if (!mongoc_collection_drop(coll.get(), &err) && err.code != 26)
                return Fail(fmt::format("dropping {}: {}", name, mongo::FromBson(err).Text()));
        }
    }
    if (a.drop) {
        for (const char* folder : {"files", "images"}) {
            std::error_code ec;
            const fs::path dir = fs::path(a.uploads) / folder;
            if (!fs::is_directory(dir, ec)) continue;
            // Removes what the folders contain but keeps the folders themselves, which may be
            // mount points or links.
            for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                fs::remove_all(it->path(), ec);
        }
    }
    // Opened a second time because a reader only moves forward and verify has used up its own.
    auto in = backup::ArchiveReader::Open(a.file);
    if (!in) return Fail(in.error());
    Progress progress;
    // Holds the index definitions between an .indexes.json entry and the .bson entry of the same
    // collection.
    Json indexes;
    int64_t files = 0;
    for (;;) {
        auto next = in->Next();
        if (!next) return Fail(next.error());
        if (!*next) break;
        const std::string rel = (*next)->name.substr(kRoot.size());
        if (rel.starts_with("db/") && rel.ends_with(".indexes.json")) {
            std::string text;
            for (auto part = in->Read(kChunk); part && !part->empty(); part = in->Read(kChunk)) text += *part;
            indexes = Json::parse(text);
        } else if (rel.starts_with("db/") && rel.ends_with(".bson")) {
            const std::string name = rel.substr(3, rel.size() - 8);
            // The collection and its indexes come first, so the inserts that follow keep the
            // indexes up to date and a unique index already applies to them.
            if (auto st = createIndexes(*m, name, indexes); !st) return st;
            if (auto st = insertAll(*m, name, *in, totals[name], progress); !st) return st;
            // Cleared so that a collection without an index part cannot receive the indexes of the
            // one before it.
            indexes = Json();
        } else if (rel.starts_with("uploads/")) {
            // The manifest matches none of these branches; Next skips its bytes.
            const auto target = uploadTarget(a.uploads, rel.substr(8));
            if (!target) return Fail(fmt::format("{}: not a path below files/ or images/", rel));
            if (auto st = restoreFile(*target, *in); !st) return st;
            ++files;
        }
    }
    progress.Done(fmt::format("restore: uploads {} files", files));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "-version" || std::string_view(argv[1]) == "--version")) {
        console::WriteOut(build::VersionLine("wren-backup"));
        return 0;
    }
    if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
        console::WriteOut(kUsage);
        return 0;
    }
    Args args;
    if (const auto wrong = parseArgs(argc, argv, args)) {
        console::WriteErr(fmt::format("wren-backup: {}\n{}", *wrong, kUsage));
        return 2;
    }
    if (args.command == "verify") {
        std::vector<std::string> faults;
        auto manifest = verify(args.file, faults);
        // A failed verify returns no manifest, so its error becomes the first fault. With no
        // faults left, the manifest below is certain to hold a value.
        if (!manifest) faults.insert(faults.begin(), manifest.error().Text());
        for (const auto& f : faults) console::WriteErr(fmt::format("wren-backup: {}: {}\n", args.file, f));
        if (!faults.empty()) return 2;
        int64_t documents = 0;
        for (const auto& c : (*manifest)["collections"]) documents += c["documents"].get<int64_t>();
        console::WriteOut(fmt::format(
            "{}: whole: {} collections ({} documents), {} uploaded files; database {}, "
            "server {}, {}\n",
            args.file, (*manifest)["collections"].size(), documents, (*manifest)["uploads"].size(),
            (*manifest).value("database", ""), (*manifest).value("server", ""), (*manifest).value("tool", "")));
        return 0;
    }
    // The status is 0 on success and 2 for a wrong command line, a damaged archive or a failed
    // dump or restore.
    const Status done = args.command == "dump" ? dump(args) : restore(args);
    if (!done) {
        console::WriteErr(fmt::format("wren-backup: {}\n", redact::Scrub(done.error().Text())));
        return 2;
    }
    return 0;
}
