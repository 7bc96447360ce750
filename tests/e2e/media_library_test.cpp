// The media library through the real service and database: every upload gets a record,
// editors list, read, describe and delete them, a page asks for an image's srcset, and a
// record that content still names is not deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../support/image_fixtures.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using nlohmann::json;
namespace fs = std::filesystem;
namespace img = wren::test::images;

namespace {

constexpr std::string_view kBoundary = "----wrenMediaBoundary";

json send(WrenService& svc, const std::string& target, const std::string& field, const std::string& name,
          const std::string& bytes) {
    const std::string body = fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"{1}\"; filename=\"{2}\"\r\n\r\n{3}\r\n--{0}--\r\n", kBoundary,
        field, name, bytes);
    auto r = svc.Http().Send({"POST",
                              target,
                              {{"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)},
                               {"Authorization", "Bearer " + EditorToken()}},
                              body});
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body) : json();
}

json get(WrenService& svc, const std::string& target) {
    auto r = svc.GetAsEditor(target);
    EXPECT_TRUE(r && r->status == 200) << target;
    return r ? json::parse(r->body) : json();
}

json post(WrenService& svc, const std::string& target, const json& body) {
    auto r = svc.PostAsEditor(target, body.dump());
    EXPECT_TRUE(r && r->status == 200) << target;
    return r ? json::parse(r->body) : json();
}

}  // namespace

// Uploads become records, newest first, filtered by type; a record reads back as the
// upload answered it, and takes its alternative text and focal point.
TEST(MediaLibrary, RecordsOfUploads) {
    WREN_START_SERVICE(svc, "media_records", WrenExtras{.yaml = "publicBaseUrl: 'http://cdn.test/asset'\n"});
    fs::create_directory(svc.Dir() / "files");
    const json png = send(svc, "/upload/image", "image", "a.png", img::Make(500, 300, ".png"))["result"];
    const json jpeg = send(svc, "/upload/image", "image", "b.jpg", img::Make(900, 600, ".jpg"))["result"];
    ASSERT_EQ(send(svc, "/upload/file", "file", "notes.txt", "plain words")["errorNo"], 200);

    const struct {
        const char* claim;
        std::string query;
        std::vector<std::string> paths;  // newest first
    } lists[] = {
        {"every record, newest first", "", {"files/notes.txt", jpeg["path"], png["path"]}},
        {"a top-level type", "type=image", {jpeg["path"], png["path"]}},
        {"a MIME type", "type=image/png", {png["path"]}},
        {"the plain file by its type", "type=text", {"files/notes.txt"}},
        {"a page of one", "page=2&size=1", {jpeg["path"]}},
    };
    for (const auto& l : lists) {
        const json page = get(svc, "/media/list?" + l.query)["result"];
        std::vector<std::string> paths;
        for (const json& r : page["list"]) paths.push_back(r["path"]);
        EXPECT_EQ(paths, l.paths) << l.claim;
    }
    EXPECT_EQ(get(svc, "/media/list?type=image")["result"]["total"], 2);

    const json file = get(svc, "/media/list?type=text")["result"]["list"][0];
    EXPECT_EQ(file["bytes"], 11);
    EXPECT_EQ(file["type"], "text/plain") << "the media type alone, without its charset";
    EXPECT_FALSE(file.contains("derivatives")) << "a plain file has no derivatives";

    const json rec = get(svc, "/media/detail/" + png["id"].get<std::string>())["result"];
    EXPECT_EQ(rec["path"], png["path"]);
    EXPECT_EQ(rec["url"], png["url"]);
    EXPECT_EQ(rec["type"], "image/png");
    EXPECT_EQ(rec["width"], 500);
    EXPECT_EQ(rec["derivatives"], png["derivatives"]);
    EXPECT_EQ(rec["uploader"], "editor");
    EXPECT_FALSE(rec.contains("alt") || rec.contains("focal"));

    const std::string id = png["id"];
    const json described = post(svc, "/media/update",
                                {{"_id", id}, {"alt", "两只猫"}, {"focal", {{"x", 0.25}, {"y", 1}}}});
    EXPECT_EQ(described["result"]["alt"], "两只猫") << described.dump();
    EXPECT_EQ(described["result"]["focal"], json({{"x", 0.25}, {"y", 1.0}}));
    // Only what is given changes.
    EXPECT_EQ(post(svc, "/media/update", {{"_id", id}, {"alt", ""}})["result"]["focal"]["x"], 0.25);
    const struct {
        const char* claim;
        json body;
        std::string desc;
    } refused[] = {
        {"a focal point outside the image",
         {{"_id", id}, {"focal", {{"x", 1.5}, {"y", 0}}}},
         R"(focal 须为 {"x":0到1,"y":0到1})"},
        {"alt that is not text", {{"_id", id}, {"alt", 3}}, "alt 须为文本"},
        {"no such record", {{"_id", "5f0000000000000000000000"}, {"alt", "x"}}, "未找到该媒体"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(post(svc, "/media/update", r.body),
                  json({{"errorNo", 500}, {"result", nullptr}, {"errorDesc", r.desc}}))
            << r.claim;
}

// The srcset of an image, asked by its record or by any address of it, is the same.
TEST(MediaLibrary, Srcset) {
    WREN_START_SERVICE(svc, "media_srcset", WrenExtras{.yaml = "publicBaseUrl: 'http://cdn.test/asset'\n"});
    const json up = send(svc, "/upload/image", "image", "wide.jpg", img::Make(1000, 500, ".jpg"))["result"];
    const std::string id = up["id"];
    const json byId = svc.Http()
                          .Get("/media/srcset?id=" + id)
                          .transform([](const HttpResponse& r) { return json::parse(r.body); })
                          .value_or(json());
    ASSERT_EQ(byId["errorNo"], 200) << byId.dump();
    const json& s = byId["result"];
    const auto at = [&](int w, const char* ext) {
        for (const json& d : up["derivatives"])
            if (d["width"] == w && d["path"].get<std::string>().ends_with(ext)) return d["url"].get<std::string>();
        return std::string("missing");
    };
    EXPECT_EQ(s["src"], up["url"]);
    EXPECT_EQ(s["srcset"],
              fmt::format("{} 400w, {} 800w, {} 1000w", at(400, ".jpg"), at(800, ".jpg"), at(1000, ".jpg")));
    EXPECT_EQ(s["webpSrcset"],
              fmt::format("{} 400w, {} 800w, {} 1000w", at(400, ".webp"), at(800, ".webp"), at(1000, ".webp")));
    EXPECT_EQ(s["sizes"], "(max-width: 1000px) 100vw, 1000px");
    EXPECT_EQ(s["width"], 1000);
    const std::string path = up["path"];
    for (const std::string& address : {up["url"].get<std::string>(), "/asset/" + path, path, at(400, ".webp")}) {
        auto r = svc.Http().Get("/media/srcset?url=" + address);
        ASSERT_TRUE(r);
        EXPECT_EQ(json::parse(r->body), byId) << address;
    }
    auto none = svc.Http().Get("/media/srcset?url=http://cdn.test/asset/images/nothing.jpg");
    ASSERT_TRUE(none);
    EXPECT_EQ(json::parse(none->body)["errorDesc"], "未找到该媒体");
}

// A record named by an article's cover or a banner's is not deleted, and the answer names
// them; once nothing names it, it goes with its files.
TEST(MediaLibrary, DeleteRefusedWhileNamed) {
    WREN_START_SERVICE(svc, "media_delete", WrenExtras{.yaml = "publicBaseUrl: 'http://cdn.test/asset'\n"});
    const json up = send(svc, "/upload/image", "image", "cover.png", img::Make(600, 400, ".png"))["result"];
    const std::string id = up["id"];
    const std::string article =
        post(svc, "/article/create", {{"title", "春游"}, {"cover", up["url"]}})["result"].get<std::string>();
    post(svc, "/banner/create", {{"name", "首页横幅"}, {"cover", up["derivatives"][0]["url"]}});

    const json refused = post(svc, "/media/delete/" + id, json::object());
    EXPECT_EQ(refused["errorNo"], 500);
    EXPECT_EQ(refused["errorDesc"], "仍被引用，不能删除: article《春游》, banner《首页横幅》") << refused.dump();
    ASSERT_EQ(refused["result"].size(), 2u);
    EXPECT_EQ(refused["result"][0], json({{"collection", "article"}, {"_id", article}, {"name", "春游"}}));
    EXPECT_TRUE(fs::exists(svc.Dir() / up["path"].get<std::string>()));
    EXPECT_EQ(get(svc, "/media/detail/" + id)["errorNo"], 200);

    post(svc, "/article/update", {{"_id", article}, {"cover", "http://elsewhere.test/x.png"}});
    const json banners = svc.Http()
                             .Get("/banner/list")
                             .transform([](const HttpResponse& r) { return json::parse(r.body); })
                             .value_or(json());
    post(svc, "/banner/delete/" + banners["result"]["list"][0]["_id"].get<std::string>(), json::object());

    const json deleted = post(svc, "/media/delete/" + id, json::object());
    EXPECT_EQ(deleted, json({{"errorNo", 200}, {"result", {{"DeletedCount", 1}}}, {"errorDesc", ""}}));
    // The files go on the worker pool, after the answer.
    std::vector<fs::path> files{svc.Dir() / up["path"].get<std::string>()};
    for (const json& d : up["derivatives"]) files.push_back(svc.Dir() / d["path"].get<std::string>());
    const auto anyLeft = [&] {
        return std::any_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); });
    };
    for (int i = 0; i < 500 && anyLeft(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(anyLeft());
    EXPECT_EQ(get(svc, "/media/detail/" + id)["errorDesc"], "未找到该媒体");
}
