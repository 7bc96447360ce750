#pragma once
// The media library's routes: every stored upload has a record (media/image.hpp makes an
// image's derivatives, db/repo/media.hpp keeps the records); editors list, read, describe
// (alternative text, focal point) and delete them behind the token, and a page asks for the
// srcset of an image by its address or its record.
#include <string>
#include <string_view>

#include "api/router.hpp"
#include "db/repo/media.hpp"

namespace wren::api {

// "media/list", "media/detail/:id", "media/update", "media/delete/:id" behind the token;
// "media/srcset" open.
void Media(ApiRouter& root);

// A record as answered: its members, with each path's public address beside it.
struct MediaAnswer {
    const repo::MediaRecord* record = nullptr;
    std::string_view base;  // publicBaseUrl
};
void WriteJson(json::Writer& w, const MediaAnswer& a);

struct MediaListAnswer {
    const repo::MediaPage* page = nullptr;
    std::string_view base;
    int64_t pageNo = 0;
    int64_t size = 0;
};
void WriteJson(json::Writer& w, const MediaListAnswer& a);

// What a page's <img> needs for an image: the original's address, the srcset of each
// derivative type (narrowest first) and a sizes value.
struct SrcsetAnswer {
    std::string id;
    std::string src;
    int32_t width = 0;
    int32_t height = 0;
    std::string alt;
    std::string srcset;      // the original's type
    std::string webpSrcset;  // WebP, for a <source type="image/webp">
    std::string sizes;
};
void WriteJson(json::Writer& w, const SrcsetAnswer& a);
// From a record: "URL 400w, URL 800w" per type; sizes "(max-width: W px) 100vw, W px"
// with W the widest derivative.
SrcsetAnswer MakeSrcset(const repo::MediaRecord& r, std::string_view base);

// The record's path for an address of the site (publicBaseUrl + "/" + path, "/asset/" +
// path, or the path itself); empty when it names nothing below the upload folder.
std::string MediaPathOf(std::string_view address, std::string_view base);

Reply MediaList(http::Context& c, ApiSession& s);
Reply MediaDetail(http::Context& c, ApiSession& s);
Reply MediaUpdate(http::Context& c, ApiSession& s);
Reply MediaDelete(http::Context& c, ApiSession& s);
Reply MediaSrcset(http::Context& c, ApiSession& s);

}  // namespace wren::api
