// wren-backup against the stack: a dump of a seeded site, wiped and restored, answers the
// same; an archive that was changed or a database that is not empty is refused.
#include <gtest/gtest.h>

#include <fstream>

#include "../support/image_fixtures.hpp"
#include "support/wren_service.hpp"

namespace wren::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Runs the built wren-backup with a 60 second limit. MONGO is taken out of the child's
// environment, so the database is the one given by --uri in `args`, whatever the test run itself
// was started with.
Result<ProcResult> backup(std::vector<std::string> args) {
    return RunProcess(
        {.binary = std::string(WREN_BINARY_DIR) + "/wren-backup", .args = std::move(args), .unsetEnv = {"MONGO"}}, 60s);
}

// Builds a one-part multipart body by hand: "--b" opens the part and "--b--" closes it, matching
// boundary=b in the header. `bytes` goes in unescaped, so content holding a line that starts with
// "--b" would end the part early. With no response the result is an empty string; a reply without
// a string at result.path throws from the JSON library instead.
std::string upload(WrenService& svc, const std::string& route, const std::string& field, const std::string& name,
                   const std::string& bytes) {
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--b--\r\n";
    auto r = svc.Http().Send(
        {"POST",
         route,
         {{"Authorization", "Bearer " + EditorToken()}, {"Content-Type", "multipart/form-data; boundary=b"}},
         body});
    return r ? Json::parse(r->body)["result"]["path"].get<std::string>() : std::string();
}

// What a reader of the site gets: every list, each record's detail, a search, the files.
std::vector<std::string> answers(WrenService& svc, const std::vector<std::string>& stored) {
    // The order of entries is fixed, so two calls can be compared by position. One category, three
    // articles, one banner, one report and three stored files give 4 lists, 6 details, 1 search
    // and 3 files: 14 entries.
    std::vector<std::string> out;
    for (const char* kind : {"category", "article", "banner", "report"}) {
        auto list = svc.Http().Get(std::string("/") + kind + "/list?page=1&size=50");
        out.push_back(list ? list->body : "(no answer)");
        // Without a list there are no ids to follow; the placeholder already pushed marks the gap.
        if (!list) continue;
        const Json page = Json::parse(list->body);
        for (const auto& rec : page["result"]["list"]) {
            auto detail = svc.Http().Get(std::string("/") + kind + "/detail/" + rec["_id"].get<std::string>());
            out.push_back(detail ? detail->body : "(no answer)");
        }
    }
    // The query decodes to {"key":"backup"}, the word RoundTrip puts in its article titles.
    auto search = svc.Http().Get("/article/search?query=%7B%22key%22%3A%22backup%22%7D");
    out.push_back(search ? search->body : "(no answer)");
    for (const auto& path : stored) {
        auto file = svc.Http().Get("/asset/" + path);
        // The status goes in front of the body, so a missing file cannot compare equal to a stored
        // one that has the same body.
        out.push_back(file ? std::to_string(file->status) + " " + file->body : "(no answer)");
    }
    return out;
}

// Goes to the server directly, past the running service. The ASSERT macros need a void function
// and return only from this one: after a failure here the caller carries on. The handles are
// declared uri, client, database, so they are released in reverse, the database before the client
// it came from.
void dropDatabase(const std::string& url, const std::string& name) {
    mongo::Init();
    bson_error_t err;
    mongo::UriPtr uri(mongoc_uri_new_with_error(url.c_str(), &err));
    ASSERT_TRUE(uri) << err.message;
    mongo::ClientPtr client(mongoc_client_new_from_uri(uri.get()));
    mongo::DatabasePtr db(mongoc_client_get_database(client.get(), name.c_str()));
    ASSERT_TRUE(mongoc_database_drop(db.get(), &err)) << err.message;
}

}  // namespace

// Seed, dump, wipe, restore: the answers are the same, byte for byte, uploads included.
TEST(Backup, RoundTrip) {
    WREN_START_SERVICE(svc, "backup_rt");
    std::vector<std::string> stored;
    auto created = svc.PostAsEditor("/category/create", R"({"name":"备份","subName":"Backups","type":"bk","sort":2})");
    ASSERT_TRUE(created);
    const std::string cid = Json::parse(created->body)["result"];
    for (int i = 0; i < 3; ++i) {
        auto a = svc.PostAsEditor("/article/create", R"({"title":"backup )" + std::to_string(i) + R"(","cid":")" + cid +
                                                         R"(","content":"<p>x</p>","sort":)" + std::to_string(i) + "}");
        ASSERT_TRUE(a);
        // A response alone does not show that the article was stored; the outcome is in the body's
        // errorNo.
        ASSERT_EQ(Json::parse(a->body)["errorNo"], 200) << a->body;
    }
    ASSERT_TRUE(svc.PostAsEditor("/banner/create", R"({"title":"front","sort":1})"));
    ASSERT_TRUE(svc.Http().Post("/report/create", R"({"projectName":"kept"})"));
    stored.push_back(upload(svc, "/upload/file", "file", "notes.txt", "the notes"));
    stored.push_back(upload(svc, "/upload/image", "image", "p.png", wren::test::images::Make(20, 10, ".png")));
    // A name beyond the 100 bytes of a tar header's own field.
    stored.push_back(upload(svc, "/upload/file", "file", std::string(150, 'n') + ".txt", "long name"));
    ASSERT_FALSE(stored[0].empty());
    ASSERT_FALSE(stored[1].empty());
    // 160 is "files/" (6) plus the 154-character name, so the name was kept whole. Under
    // "wren-backup/uploads/" in the archive the path grows to 180 characters.
    ASSERT_EQ(stored[2].size(), 160u);
    const auto before = answers(svc, stored);

    test::TempDir work;
    const std::string archive = (work / "site.tar").string();
    const std::string url = svc.MongoUrl();
    auto dumped = backup({"dump", "--uri", url, "--uploads", svc.Dir().string(), "--out", archive});
    ASSERT_TRUE(dumped);
    ASSERT_EQ(dumped->exitCode, 0) << dumped->err;
    // Standard output carries the archive's path and nothing else; the progress lines are looked
    // for on standard error.
    EXPECT_EQ(dumped->out, archive + "\n");
    EXPECT_NE(dumped->err.find("dump: article 3 documents\n"), std::string::npos) << dumped->err;
    EXPECT_FALSE(fs::exists(archive + ".partial"));
    auto verified = backup({"verify", archive});
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->exitCode, 0) << verified->err;
    EXPECT_NE(verified->out.find(": whole: "), std::string::npos) << verified->out;
    // A plain tar, listed by tar itself.
    auto listed = RunProcess({.binary = "/bin/tar", .args = {"-tf", archive}}, 10s);
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->out.find("wren-backup/manifest.json\n"), std::string::npos) << listed->out;
    for (const auto& path : stored)
        EXPECT_NE(listed->out.find("wren-backup/uploads/" + path + "\n"), std::string::npos) << listed->out;

    dropDatabase(url, svc.Database());
    // The files go, their folders stay: the service looks a replaced folder up again only
    // once a second.
    for (const char* folder : {"files", "images"})
        for (const auto& e : fs::directory_iterator(svc.Dir() / folder)) fs::remove(e.path());
    // Were the old answers still served here, the comparison after the restore would pass without
    // the restore having done anything.
    EXPECT_NE(answers(svc, stored), before);  // the wipe took

    auto restored = backup({"restore", "--uri", url, "--uploads", svc.Dir().string(), archive});
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->exitCode, 0) << restored->err;
    EXPECT_EQ(answers(svc, stored), before);

    // Again over what is there: refused without --drop, nothing written; replaced with it.
    auto refused = backup({"restore", "--uri", url, "--uploads", svc.Dir().string(), archive});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exitCode, 2);
    EXPECT_NE(refused->err.find("collection article holds 3 documents; --drop replaces it"), std::string::npos)
        << refused->err;
    // Makes the live site differ from the archive. A restore that merged instead of replacing
    // would leave this banner in the list and fail the comparison below.
    ASSERT_TRUE(svc.PostAsEditor("/banner/create", R"({"title":"after the dump","sort":9})"));
    auto dropped = backup({"restore", "--drop", "--uri", url, "--uploads", svc.Dir().string(), archive});
    ASSERT_TRUE(dropped);
    ASSERT_EQ(dropped->exitCode, 0) << dropped->err;
    EXPECT_TRUE(fs::exists(svc.Dir() / stored[0])) << dropped->err;
    const auto after = answers(svc, stored);
    // The loop indexes `before` by the size of `after`, so the sizes must agree first. Comparing
    // entry by entry then names the one that differs.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
}

// An archive with one byte changed, one cut short, and a file that is no archive: verify
// says what is wrong and restore writes nothing.
TEST(Backup, DamagedArchivesAreRefused) {
    WREN_START_SERVICE(svc, "backup_bad");
    ASSERT_TRUE(svc.PostAsEditor("/category/create", R"({"name":"one","type":"t","sort":1})"));
    test::TempDir work;
    const std::string archive = (work / "a.tar").string();
    auto dumped = backup({"dump", "--uri", svc.MongoUrl(), "--uploads", work.Path().string(), "--out", archive});
    ASSERT_TRUE(dumped);
    ASSERT_EQ(dumped->exitCode, 0) << dumped->err;
    const std::string bytes = test::TempDir::Read(archive);
    // The quoted form is preferred because a bare "one" could also match inside a longer word.
    const size_t doc = bytes.find("\"one\"") == std::string::npos ? bytes.find("one") : bytes.find("\"one\"");
    ASSERT_NE(doc, std::string::npos);
    std::string changed = bytes;
    // One byte is overwritten in place, so the length and all offsets stay as they were and only a
    // check of the content can notice. If the quoted form was found, "one" with its quotes becomes
    // Xone".
    changed[doc] = 'X';
    struct Case {
        const char* claim;
        std::string content;
        const char* fault;
    };
    // The fault expected for the cut archive is loose, as the wording may depend on where the half
    // falls. The plain text is 12 bytes, far short of a 512-byte tar block.
    const Case cases[] = {
        {"a changed document", changed, "collection category: the bytes differ from the manifest's"},
        {"cut short", bytes.substr(0, bytes.size() / 2), "the archive"},
        {"not an archive", "plain words\n", "the archive ends inside a block"},
    };
    for (const Case& tc : cases) {
        const auto path = work.Write("bad.tar", tc.content);
        auto verified = backup({"verify", path.string()});
        ASSERT_TRUE(verified);
        EXPECT_EQ(verified->exitCode, 2) << tc.claim;
        EXPECT_NE(verified->err.find(tc.fault), std::string::npos) << tc.claim << ": " << verified->err;
        // --drop rules out a refusal merely because the collection holds documents, so exit code 2
        // has to come from the archive. It also means that a restore which dropped before checking
        // would lose the category, and the total below would no longer be 1.
        auto restored = backup({"restore", "--drop", "--uri", svc.MongoUrl(), path.string()});
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->exitCode, 2) << tc.claim;
        auto list = svc.Http().Get("/category/list");
        ASSERT_TRUE(list);
        EXPECT_EQ(Json::parse(list->body)["result"]["total"], 1) << tc.claim << ": the database was left alone";
    }
}

}  // namespace wren::e2e
