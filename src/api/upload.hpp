#pragma once
// Uploads: files and images a browser posts in a form, stored below upload.dir (the
// working directory by default),
// and signed policies with which a browser posts a file straight to the object store.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.hpp"
#include "conf/app.hpp"
#include "util/error.hpp"

namespace wren::api {

// The form fields that carry the uploaded file: the handlers read them, the API
// description names them.
inline constexpr std::string_view kFileField = "file";
inline constexpr std::string_view kImageField = "image";

// "upload/image", "upload/file" and "upload/policy": behind the token unless
// access.openUploads re-opens them.
void Upload(ApiRouter& root);

// The answer of a stored upload: its path below the upload folder and its address.
struct UploadAnswer {
    std::string path;
    std::string url;
};
void WriteJson(json::Writer& w, const UploadAnswer& a);

// A smaller version of an uploaded image, stored beside it.
struct ImageDerivative {
    std::string path;
    std::string url;
    int32_t width = 0;
    int32_t height = 0;
    std::string type;  // "image/webp", "image/jpeg", "image/png", "image/gif"
    int64_t bytes = 0;
};
void WriteJson(json::Writer& w, const ImageDerivative& d);

// The answer of a stored image: the members of UploadAnswer first, then what the image is
// (as displayed: width and height with its orientation applied) and its derivatives,
// narrowest first, and the identifier of its media record.
struct ImageAnswer {
    std::string path;
    std::string url;
    std::string type;
    int64_t bytes = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<ImageDerivative> derivatives;
    std::string id;  // its media record; empty (and not written) when it could not be kept
};
void WriteJson(json::Writer& w, const ImageAnswer& a);

// Whether the last element of `path` is a derivative's name as the image upload makes them
// (NAME_400w_0123456789.webp): names that stand for one content for good.
bool IsDerivativeName(std::string_view path);

// The failure text of an image the service does not take, by the reason media/image.hpp
// gives; `type` names the type its extension claims.
std::string ImageRefusal(const Error& e, std::string_view type, int64_t maxPixels);

Reply UploadFile(http::Context& c, ApiSession& s);
Reply UploadImage(http::Context& c, ApiSession& s);
Reply UploadPolicy(http::Context& c, ApiSession& s);
Reply ServiceObsUploadPolicy(http::Context& c, ApiSession& s);

// Where the upload folder `name` ("files" or "images") is on disk: below upload.dir, which
// several copies of the service may share; `name` itself when upload.dir is unset.
std::string UploadFolder(const conf::AppConf& app, std::string_view name);

// `n` letters for an image name, from the process's one random source.
std::string randName(int n);

// Writes `dir`/`name` whole or not at all: `copy` fills a fresh file beside it, which then
// replaces the target in one step. On any failure the target is as it was and nothing
// else is left in `dir`.
Status StoreUpload(const std::string& dir, std::string_view name, const std::function<Status(int fd)>& copy);

// What signs policies: the object-storage credentials. The secret key stays inside.
struct ObsClient {
    std::string AccessKeyId;
    std::string SecrateKey;
    std::string Endpoint;
};
// From the process-wide configuration; fails when Endpoint is empty or white space.
Result<ObsClient> CreateObsClient();

// The answer of the policy route, members in this order.
struct ObsUploadPolicy {
    std::string accessKeyId;
    std::string host;
    std::string key;
    std::string originPolicy;
    std::string policy;
    std::string saveType;
    std::string signature;
};
void WriteJson(json::Writer& w, const ObsUploadPolicy& p);

// The policy of one object key (as received), valid until `expiry`.
ObsUploadPolicy SignObsUploadPolicy(const ObsClient& client, std::string_view bucket, std::string_view key,
                                    std::chrono::system_clock::time_point expiry);

}  // namespace wren::api
