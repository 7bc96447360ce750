// Image uploads through the real service: what is taken (by the header's type and pixels,
// and whether the pixels decode), the derivatives made beside the original, and the bound
// on images in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../support/image_fixtures.hpp"
#include "../support/temp_dir.hpp"
#include "support/raw_conn.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using nlohmann::json;
namespace fs = std::filesystem;
namespace img = wren::test::images;

namespace {

// The same text goes into the Content-Type header and the body's delimiter lines, where two dashes
// precede it, so the two must change together. No fixture's bytes may contain it, or the part
// would end early.
constexpr std::string_view kBoundary = "----wrenImageBoundary";

std::string formType() { return fmt::format("multipart/form-data; boundary={}", kBoundary); }

// One part without the closing delimiter, so that a test can also send a body that stays
// unfinished. The part has no Content-Type of its own, which leaves the file name and the bytes as
// the signs of its type. The bytes are inserted by length, so zeros inside an image survive.
std::string imagePart(const std::string& name, const std::string& bytes) {
    return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"{}\"\r\n\r\n{}\r\n",
                       kBoundary, name, bytes);
}
// The two dashes after the boundary end the whole body; without them the server would go on
// expecting another part.
std::string form(const std::string& name, const std::string& bytes) {
    return imagePart(name, bytes) + fmt::format("--{}--\r\n", kBoundary);
}

// Sends a complete form with an editor's token and returns the answer unjudged. Callers check the
// optional first, then the status.
std::optional<HttpResponse> upload(WrenService& svc, const std::string& name, const std::string& bytes) {
    return svc.Http().Send({"POST",
                            "/upload/image",
                            {{"Content-Type", formType()}, {"Authorization", "Bearer " + EditorToken()}},
                            form(name, bytes)});
}

// Names in a folder (none when it is missing).
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code the iterator of a missing folder is simply the end one, so the loop does
    // not run and the list stays empty.
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the first name the same for the same set of
    // files.
    std::sort(out.begin(), out.end());
    return out;
}

// Files `pid` holds open in `dir` (a body being stored has no name there yet).
int openIn(pid_t pid, const fs::path& dir) {
    // Each entry of /proc/<pid>/fd is a link to the open file, and a file with no name still shows
    // its folder there. The folder must therefore be given as an absolute, resolved path.
    int n = 0;
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
        std::error_code ec;
        // A descriptor closed since the listing gives an empty path, which does not match. The
        // added slash keeps out a sibling folder whose name merely begins the same way.
        if (fs::read_symlink(e.path(), ec).string().starts_with(dir.string() + "/")) ++n;
    }
    return n;
}

}  // namespace

// Each input, taken or refused; a refusal leaves nothing in "images". A taken image's
// answer keeps path and url first and names its derivatives, each stored and served.
TEST(ImageUploads, CheckedAndDerived) {
    WREN_REQUIRE_STACK();
    auto svc = WrenService::Start("img_checked", {.yaml = "publicBaseUrl: 'http://cdn.test/asset'\n"});
    ASSERT_TRUE(svc) << "wren did not start";
    const fs::path images = svc->Dir() / "images";
    // Four rows share this image, so the refusals of its misnamed and cut copies cannot be blamed
    // on a bad source picture.
    const std::string jpeg = img::Make(1200, 900, ".jpg");
    struct Case {
        const char* claim;
        std::string name, bytes;
        // This text decides which half of the loop a row goes through; the fields below it matter
        // for taken rows alone.
        std::string refusal;  // empty: taken
        int width = 0, height = 0;
        std::vector<int> widths;  // of the derivatives, each in WebP and the original's type
        std::string type;
    };
    // In the taken rows the widths are those of 400 and 800 that are below the image's own, then
    // its own: 500 gives 400 and 500, 300 gives just 300. Nothing is enlarged. A new taken row
    // also changes the file totals at the end of the test.
    const Case cases[] = {
        {"a JPEG wider than every width but the largest",
         "photo.JPG",
         jpeg,
         "",
         1200,
         900,
         {400, 800, 1200},
         "image/jpeg"},
        {"a PNG between the widths", "x.png", img::Make(500, 300, ".png"), "", 500, 300, {400, 500}, "image/png"},
        {"a WebP narrower than every width: one version, its own width",
         "w.webp",
         img::Make(300, 200, ".webp"),
         "",
         300,
         200,
         {300},
         "image/webp"},
        {"a GIF", "g.gif", img::Make(120, 80, ".gif"), "", 120, 80, {120}, "image/gif"},
        {"a CMYK JPEG: its versions are sRGB",
         "cmyk.jpeg",
         img::Make(450, 300, ".jpg", 4),
         "",
         450,
         300,
         {400, 450},
         "image/jpeg"},
        {"a JPEG turned by its EXIF orientation: sized as displayed",
         "turned.jpg",
         img::OrientedJpegWithGps(480, 320, 6),
         "",
         320,
         480,
         {320},
         "image/jpeg"},
        {"a PNG signature with garbage after it", "cover.png",
         std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4000, '\x5a'), "图片内容不是png格式"},
        {"a text file named .png", "notes.png", "hello!", "图片内容不是png格式"},
        {"a JPEG named .png: the extension names the type", "photo.png", jpeg, "图片内容不是png格式"},
        {"a truncated JPEG: its header passes, its pixels do not", "cut.jpg", jpeg.substr(0, jpeg.size() / 2),
         "图片无法完整解码"},
        {"a header claiming 100,000 x 100,000 pixels, refused before any decode", "bomb.png",
         img::PngClaiming(100000, 100000), "图片像素过多(100000 x 100000 pixels), 最多50000000像素"},
        {"an extension outside the image types", "x.bmp", jpeg, "只支持jpg/jpeg/png/webp/gif图片上传"},
    };
    for (const Case& c : cases) {
        const auto r = upload(*svc, c.name, c.bytes);
        // A refusal for content also comes with HTTP status 200; the verdict is errorNo in the
        // body.
        ASSERT_TRUE(r && r->status == 200) << c.claim;
        const json answer = json::parse(r->body);
        if (!c.refusal.empty()) {
            // The whole object is compared, so an extra key fails as well as a wrong text.
            EXPECT_EQ(answer, json({{"errorNo", 500}, {"result", nullptr}, {"errorDesc", c.refusal}})) << c.claim;
            // Catches a refused body still held open without a name. One left under a name would
            // show in the file count at the end.
            EXPECT_EQ(openIn(svc->Pid(), images), 0) << c.claim;
            continue;
        }
        ASSERT_EQ(answer["errorNo"], 200) << c.claim << r->body;
        const json& res = answer["result"];
        std::vector<std::string> keys;
        // The parsed object iterates its keys in sorted order, hence the alphabetical list; the
        // order as sent is lost here.
        for (const auto& [k, v] : res.items()) keys.push_back(k);
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"bytes", "derivatives", "height", "id", "path", "type", "url", "width"}));
        // The raw text is searched because parsing has already dropped the order of the keys.
        EXPECT_TRUE(r->body.find(R"("result":{"path":)") != std::string::npos) << "path stays first";
        EXPECT_EQ(res["url"], "http://cdn.test/asset/" + res["path"].get<std::string>());
        // The original must be stored byte for byte, metadata included; the stripping and turning
        // concern the derivatives.
        EXPECT_EQ(wren::test::TempDir::Read(svc->Dir() / res["path"].get<std::string>()), c.bytes) << c.claim;
        EXPECT_EQ(res["type"], c.type) << c.claim;
        EXPECT_EQ(res["bytes"], c.bytes.size()) << c.claim;
        EXPECT_EQ(res["width"], c.width) << c.claim;
        EXPECT_EQ(res["height"], c.height) << c.claim;
        // Both lists keep their order, so the order of the answer is checked too. The 500 wide PNG
        // wants 400 WebP, 400 PNG, 500 WebP, 500 PNG; a WebP original wants one entry per width.
        std::vector<std::pair<int, std::string>> made, want;
        for (int w : c.widths) {
            want.emplace_back(w, "image/webp");
            if (c.type != "image/webp") want.emplace_back(w, c.type);
        }
        for (const json& d : res["derivatives"]) {
            made.emplace_back(d["width"].get<int>(), d["type"].get<std::string>());
            const std::string path = d["path"];
            const auto served = svc->Http().Get("/asset/" + path);
            ASSERT_TRUE(served && served->status == 200) << c.claim << path;
            EXPECT_EQ(served->Header("cache-control"), "public, max-age=31536000, immutable") << path;
            EXPECT_EQ(served->body.size(), d["bytes"].get<size_t>()) << path;
            // The facts are read from the served bytes, so the answer's claims are checked against
            // the picture itself.
            const img::Facts f = img::Read(served->body);
            // libvips picks its loader by content, so the loader's name proves the real format
            // whatever the answer says.
            const std::map<std::string, std::string> loaders{{"image/jpeg", "VipsForeignLoadJpegBuffer"},
                                                             {"image/png", "VipsForeignLoadPngBuffer"},
                                                             {"image/webp", "VipsForeignLoadWebpBuffer"},
                                                             {"image/gif", "VipsForeignLoadNsgifBuffer"}};
            EXPECT_EQ(f.loader, loaders.at(d["type"])) << path;
            EXPECT_EQ(f.width, d["width"]) << path;
            EXPECT_EQ(f.height, d["height"]) << path;
            // Adding half the divisor rounds to the nearest pixel: 400 wide from 450 x 300 is
            // (120000 + 225) / 450 = 267, where plain division gives 266.
            EXPECT_EQ(d["height"], (d["width"].get<int>() * c.height + c.width / 2) / c.width) << path;
            EXPECT_FALSE(f.exif || f.gps) << c.claim << ": metadata left in " << path;
            // The pixels are already turned, as the sizes show; a leftover tag of 6 would make a
            // viewer turn them again.
            EXPECT_EQ(f.orientation, 1) << path;
            EXPECT_EQ(f.interpretation, VIPS_INTERPRETATION_sRGB) << path;
        }
        EXPECT_EQ(made, want) << c.claim;
    }
    // An original keeps the plain validators; a derivative's name that is not there is not kept.
    const std::string original = listing(images).front().substr(0, 17);
    for (const std::string& name : listing(images)) {
        if (name.find("w_") != std::string::npos) continue;
        const auto served = svc->Http().Get("/asset/images/" + name);
        ASSERT_TRUE(served && served->status == 200);
        EXPECT_FALSE(served->HasHeader("cache-control")) << name;
    }
    // The name has a derivative's shape but no file behind it. A long-lived header on this 404
    // would let caches keep the absence.
    const auto missing = svc->Http().Get("/asset/images/" + original + "_400w_0123456789.webp");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(missing->HasHeader("cache-control"));
    // A Display P3 photo: its versions carry its colours in sRGB, not its numbers.
    const double red[3] = {200, 40, 60};
    const std::string p3 = img::DisplayP3Jpeg(64, 48, red);
    // Green must be more than 8 off, twice the tolerance used below, so versions that merely
    // copied the numbers would fail there.
    EXPECT_GT(std::abs(img::MeanColour(p3)[1] - red[1]), 8) << "the fixture's numbers are not sRGB";
    const auto wide = upload(*svc, "p3.jpg", p3);
    ASSERT_TRUE(wide);
    const json versions = json::parse(wide->body)["result"]["derivatives"];
    // At 64 wide there is one width, in WebP and JPEG. With its original this upload adds three
    // files to the final count.
    ASSERT_EQ(versions.size(), 2u) << wide->body;
    for (const json& d : versions) {
        const auto mean = img::MeanColour(svc->Http().Get("/asset/" + d["path"].get<std::string>())->body);
        // The tolerance leaves room for lossy compression and rounding.
        for (size_t band = 0; band < 3; ++band) EXPECT_NEAR(mean[band], red[band], 4) << d["path"] << " band " << band;
    }
    // The fixture itself carried the location and the turn the versions lost.
    const img::Facts turned = img::Read(img::OrientedJpegWithGps(480, 320, 6));
    // Without this the metadata checks above could pass on a picture that had nothing to lose.
    EXPECT_TRUE(turned.gps);
    EXPECT_EQ(turned.orientation, 6);
    // Every file of the folder is an answer's: the originals and their 6+4+1+2+4+2+2 versions.
    EXPECT_EQ(listing(images).size(), 7u + 21u);
}

// Beyond upload.imagesInFlight, an image is refused from its head with 503 and Retry-After,
// and nothing of it is stored; once the held one goes, images are taken again.
TEST(ImageUploads, InFlightBound) {
    WREN_REQUIRE_STACK();
    auto svc = WrenService::Start("img_bound", {.yaml = "upload: {imagesInFlight: 1}\n"});
    ASSERT_TRUE(svc) << "wren did not start";
    const fs::path images = svc->Dir() / "images";
    fs::create_directory(images);
    // The content is no image, which does not matter: the body never ends, so it never gets as far
    // as being decoded.
    const std::string held = imagePart("held.jpg", std::string(3 << 20, 'j'));
    auto conn = RawConn::Open(svc->Port());
    ASSERT_TRUE(conn);
    // Written by hand because upload() sends a complete body. The declared length is 100 more than
    // the part, so the request cannot be complete.
    conn->Send(
        fmt::format("POST /upload/image HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
                    "Content-Type: {}\r\nContent-Length: {}\r\n\r\n",
                    EditorToken(), formType(), held.size() + 100));
    // 2 of the 3 MiB: enough to carry the part's head and start the storing, while the rest stays
    // owed.
    conn->Send(std::string_view(held).substr(0, 2 << 20));
    // The latch: the held body is being written into the folder, so it has its place.
    bool holding = false;
    // Looks every 10 ms, for about 5 seconds at most. Uploading before the place is taken could
    // let the next image have it.
    for (int i = 0; i < 500 && !(holding = openIn(svc->Pid(), images) == 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(holding) << "the held image never reached its folder";

    // A valid image, so the bound is the one reason to refuse it; the same bytes are taken at the
    // end.
    const std::string small = img::Make(64, 48, ".png");
    auto refused = upload(*svc, "next.png", small);
    ASSERT_TRUE(refused);
    // Here the HTTP status itself is 503, unlike the refusals for content, which answer 200.
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->Header("retry-after"), "1");
    EXPECT_EQ(refused->body, R"({"errorNo":503,"result":null,"errorDesc":"图片处理繁忙，请稍后再试"})");
    // The one open file is the held body.
    EXPECT_EQ(openIn(svc->Pid(), images), 1) << "the refused body is not stored";
    EXPECT_TRUE(listing(images).empty()) << "nothing has a name there";

    conn.reset();  // the held client goes, and its place with it
    std::optional<HttpResponse> taken;
    // The service may notice the closed connection a little later, so early tries may still meet
    // the bound; the loop retries for at least 5 seconds before giving up.
    for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        if ((taken = upload(*svc, "next.png", small)) && taken->status == 200) break;
    ASSERT_TRUE(taken && taken->status == 200);
    // Status 200 alone would not do, since a refusal for content has it too.
    EXPECT_EQ(json::parse(taken->body)["errorNo"], 200) << taken->body;
}
