// Uploads: the bytes of the object-storage policy and its signature, image-name letters,
// and storing a file whole or not at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../support/temp_dir.hpp"
#include "api/upload.hpp"
#include "util/crypto.hpp"

namespace wren {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// 2023-09-20T01:50:33Z
const auto kExpiry = std::chrono::system_clock::time_point(std::chrono::seconds(1695174633));

// The order of directory_iterator is unspecified, so the names are sorted before callers compare
// whole vectors. Dot files are listed too, so a temporary file left behind would show up in the
// comparison.
std::vector<std::string> names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Every member of the answer, against values computed with the openssl command line.
TEST(UploadPolicy, AnswerBytesAndSignature) {
    // The expiry is passed in rather than read from the clock, which is what lets the policy text
    // and its signature be compared as constants.
    const api::ObsClient client{"AK-1", "sk-secret", "obs.example.com"};
    const auto p = api::SignObsUploadPolicy(client, "photos", "a/b.jpg", kExpiry);
    EXPECT_EQ(p.accessKeyId, "AK-1");
    EXPECT_EQ(p.host, "https://photos.obs.example.com");
    EXPECT_EQ(p.key, "a/b.jpg");
    // The comma before the closing bracket is part of the expected bytes. Building this text with
    // a JSON serializer would drop it and so change the Base64 form as well.
    EXPECT_EQ(p.originPolicy, R"({"expiration":"2023-09-20T01:50:33Z","conditions":[{"x-obs-acl":"public-read"},)"
                              R"({"bucket":"photos"},{"key":"a/b.jpg"},]})");
    EXPECT_EQ(p.policy,
              "eyJleHBpcmF0aW9uIjoiMjAyMy0wOS0yMFQwMTo1MDozM1oiLCJjb25kaXRpb25zIjpbeyJ4LW9icy1hY2wiOiJwdWJsaWMtcmVh"
              "ZCJ9LHsiYnVja2V0IjoicGhvdG9zIn0seyJrZXkiOiJhL2IuanBnIn0sXX0=");
    EXPECT_EQ(p.saveType, "obs");
    // These 28 Base64 characters with one pad hold 20 bytes, the length of a SHA-1 digest.
    EXPECT_EQ(p.signature, "p/+0DTcAc60HCEOcT8QbALpGYJM=");
    // Comparing the whole encoded text also fixes the member order and proves that no further
    // member is sent. The quotes inside originPolicy are escaped because the policy travels as a
    // JSON string, not as a nested object.
    EXPECT_EQ(api::EncodeValue(p).text,
              R"({"accessKeyId":"AK-1","host":"https://photos.obs.example.com","key":"a/b.jpg","originPolicy":")"
              R"({\"expiration\":\"2023-09-20T01:50:33Z\",\"conditions\":[{\"x-obs-acl\":\"public-read\"},)"
              R"({\"bucket\":\"photos\"},{\"key\":\"a/b.jpg\"},]}","policy":")" +
                  p.policy + R"(","saveType":"obs","signature":"p/+0DTcAc60HCEOcT8QbALpGYJM="})");
}

// The conditions of the policy text: trimmed values, the open-bucket piece, escaping.
TEST(UploadPolicy, Conditions) {
    struct Case {
        const char* claim;
        std::string bucket, key, wantConditions;
    };
    const Case cases[] = {
        {"key and bucket lose surrounding white space", " photos\t", "\u3000 k.png \n",
         R"([{"x-obs-acl":"public-read"},{"bucket":"photos"},{"key":"k.png"},])"},
        {"an empty bucket opens every bucket", "", "k",
         R"([{"x-obs-acl":"public-read"},{"key":"k"},["starts-with", "$bucket", ""],])"},
        {"a bucket of white space counts as empty", "  ", "k",
         R"([{"x-obs-acl":"public-read"},{"key":"k"},["starts-with", "$bucket", ""],])"},
        {"quotes and backslashes cannot end a condition", "b", R"(q"},{"x":"y\)",
         R"([{"x-obs-acl":"public-read"},{"bucket":"b"},{"key":"q\"},{\"x\":\"y\\"},])"},
        {"control characters are escaped", "b", "a\x01\x1f\tb\"",
         R"([{"x-obs-acl":"public-read"},{"bucket":"b"},{"key":"a\u0001\u001f\tb\""},])"},
    };
    const api::ObsClient client{"AK", "SK", "e"};
    for (const Case& c : cases) {
        const auto p = api::SignObsUploadPolicy(client, c.bucket, c.key, kExpiry);
        EXPECT_EQ(p.originPolicy, R"({"expiration":"2023-09-20T01:50:33Z","conditions":)" + c.wantConditions + "}")
            << c.claim;
        // Trimming applies to the conditions only: the key comes back exactly as passed in, and
        // the host below is built from the bucket as passed in.
        EXPECT_EQ(p.key, c.key) << c.claim;
        EXPECT_EQ(p.host, "https://" + c.bucket + ".e") << c.claim;
        // Decoding gives back the exact text, so the encoded policy and the readable one cannot
        // drift apart.
        EXPECT_EQ(crypto::Base64StdDecode(p.policy), p.originPolicy) << c.claim;
    }
}

// The lengths run from 0 to 6 bytes to cover two pads, one pad and none. The last vector holds a
// zero byte and needs its sv suffix, because a view made from a plain literal would stop there
// after two bytes.
TEST(UploadPolicy, Base64) {
    // The vectors in columns, four to a row.
    // clang-format off
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"sv, "//4A"},
    };
    // clang-format on
    for (const auto& [raw, text] : vectors) {
        EXPECT_EQ(crypto::Base64StdEncode(raw), text);
        EXPECT_EQ(crypto::Base64StdDecode(text), raw) << text;
    }
    // Decoding is strict: a missing pad, a character outside the alphabet and a trailing newline
    // each give no value instead of a partial result.
    for (std::string_view bad : {"Zg=", "Z!==", "Zm9v\n"}) EXPECT_FALSE(crypto::Base64StdDecode(bad)) << bad;
}

// Image names: n letters of the 52-letter alphabet, different from draw to draw.
TEST(UploadImageName, RandName) {
    const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Zero is a valid length and gives an empty name, for which find_first_not_of also reports
    // npos.
    for (int n : {0, 1, 8, 11, 200}) {
        const std::string name = api::randName(n);
        EXPECT_EQ(name.size(), static_cast<size_t>(n));
        EXPECT_EQ(name.find_first_not_of(alphabet), std::string::npos) << name;
    }
    std::set<std::string> seen;
    std::set<char> letters;
    for (int i = 0; i < 200; ++i) {
        const std::string name = api::randName(8);
        seen.insert(name);
        letters.insert(name.begin(), name.end());
    }
    // With 52^8, about 5.3e13, possible names, a repeat among 200 uniform draws has a chance of
    // roughly 4e-10, so a failure here points at the generator and not at bad luck.
    EXPECT_EQ(seen.size(), 200u);
    // The 200 names hold 1600 letters. A uniform draw would miss one of the 52 letters with a
    // chance of about 2e-12, so a missing letter means that part of the alphabet is never drawn.
    EXPECT_EQ(letters.size(), alphabet.size());
}

// A result of -1 differs from the size just as a partial count does, so both end up as the same
// failure.
Status writeText(int fd, std::string_view text) {
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return Fail("short write");
    return {};
}

// A stored file is whole or absent: replaced exactly, left intact by a failed copy, and
// nothing else stays in the folder.
TEST(StoreUpload, WholeOrNothing) {
    test::TempDir dir;
    const std::string d = dir.Path().string();
    // StoreUpload hands the callback an open descriptor, and the Status that the callback returns
    // decides whether the file is kept.
    const auto store = [&](std::string_view name, std::string_view text) {
        return api::StoreUpload(d, name, [&](int fd) { return writeText(fd, text); });
    };

    ASSERT_TRUE(store("r.pdf", "a longer first content"));
    EXPECT_EQ(test::TempDir::Read(dir / "r.pdf"), "a longer first content");
    // The second text is shorter on purpose: overwriting in place without truncating would leave
    // the tail of the first one.
    ASSERT_TRUE(store("r.pdf", "short"));
    EXPECT_EQ(test::TempDir::Read(dir / "r.pdf"), "short");

    // The mode is 0666 before the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The umask can only be read by setting it, hence the pair of calls above that puts the old
    // value straight back.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "r.pdf").c_str(), &st), 0);
    // With a umask of 022 this expects 0644. A file made by mkstemp starts as 0600, so storing
    // through one needs an explicit change of mode.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    // A copy that fails half way: the error, the old file, nothing more.
    auto failed = api::StoreUpload(d, "r.pdf", [](int fd) -> Status {
        (void)writeText(fd, "half");
        // By now "half" has gone to the descriptor, so the old content survives only if that
        // descriptor is not the target file itself.
        return Fail("connection lost");
    });
    ASSERT_FALSE(failed);
    // A failing callback is reported with the prefix "write" and the target path, while the
    // refusals below carry "open".
    EXPECT_EQ(failed.error().message, "write " + d + "/r.pdf: connection lost");
    EXPECT_EQ(test::TempDir::Read(dir / "r.pdf"), "short");
    EXPECT_EQ(names(dir.Path()), std::vector<std::string>{"r.pdf"});

    // Names that are folders, and a folder that is missing, give the system's error.
    const std::pair<std::string, std::string> refused[] = {
        {".", "open " + d + "/.: Is a directory"},
        {"..", "open " + d + "/..: Is a directory"},
        {"/", "open " + d + "//: Is a directory"},
    };
    // The path in the message is the folder, a slash and the name joined as they are, which is why
    // the name "/" gives two slashes.
    for (const auto& [name, want] : refused) {
        auto r = store(name, "x");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message, want);
    }
    // The callback reports success here, so the error can only come from opening. It names the
    // requested file, and the missing folder is not created, as the listing below confirms.
    auto missing = api::StoreUpload(d + "/nope", "a.txt", [](int) -> Status { return {}; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open " + d + "/nope/a.txt: No such file or directory");
    EXPECT_EQ(names(dir.Path()), std::vector<std::string>{"r.pdf"});
}

}  // namespace
}  // namespace wren
