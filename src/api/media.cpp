/*
 * Serves the records of uploaded media: listing and showing them, setting alt text and focal
 * point, deleting them with their files, and giving the attributes of a responsive image. The
 * handlers read and write through the repo functions, where an error means the lookup failed and
 * an empty optional means there is no such record. Stored paths are relative, such as
 * "images/a.png"; addresses are made from the public base URL when an answer is written. The
 * answer types point at a record or page they do not own, which must stay alive until the JSON is
 * written.
 */
#include "api/media.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/paging.hpp"
#include "api/service.hpp"
#include "api/upload.hpp"
#include "db/model/time.hpp"
#include "log/log.hpp"

namespace wren::api {
namespace {

constexpr std::string_view kNoMedia = "未找到该媒体";

// Puts one slash between the parts, so the base is expected without a slash at its end and the
// path without one at its start.
std::string urlOf(std::string_view base, std::string_view path) { return fmt::format("{}/{}", base, path); }

// What names a stored upload and its derivatives in a record's text: the original's path
// without its extension ("images/NAME" also starts every derivative's path).
std::string needleOf(const repo::MediaRecord& r) {
    // With derivatives, "images/a.png" gives "images/a", which finds the original and its smaller
    // versions in one search. Without them the full path is used, extension included.
    if (r.Derivatives.empty()) return r.Path;
    const size_t dot = r.Path.rfind('.');
    return dot == std::string::npos ? r.Path : r.Path.substr(0, dot);
}

// Removes the files of the upload folder a record holds, on the worker pool (the disk may
// block, and the record is gone already, so the answer need not wait). A failure other
// than a missing file is logged.
void removeFiles(const Service& svc, const repo::MediaRecord& r) {
    // The paths are worked out now and moved into the job, because the job may run after the
    // handler and its record are gone.
    std::vector<std::string> paths{r.Path};
    for (const auto& d : r.Derivatives) paths.push_back(d.Path);
    std::vector<std::string> files;
    for (const std::string& p : paths) {
        const size_t slash = p.find('/');
        // "images/a.png" is split at the first slash: the folder configured for "images", then
        // "/a.png". A path without a slash names no folder and is passed over.
        if (slash != std::string::npos) files.push_back(UploadFolder(*svc.Conf, p.substr(0, slash)) + p.substr(slash));
    }
    auto remove = [files = std::move(files)] {
        for (const std::string& file : files)
            if (::unlink(file.c_str()) != 0 && errno != ENOENT)
                log::Error(Error(fmt::format("remove {}: {}", file, Reason(errno))));
    };
    // Without an engine there is no pool to hand the work to, so the files are removed before the
    // call returns.
    if (svc.Engine) svc.Engine->Offload(std::move(remove));
    else remove();
}

void writeUse(json::Writer& w, const repo::MediaUse& u) {
    w.BeginObject()
        .Key("collection")
        .String(u.Collection)
        .Key("_id")
        .String(u.Id)
        .Key("name")
        .String(u.Name)
        .EndObject();
}

// Gives the list a type of its own, so that a WriteJson overload can be found for it. It does not
// own the list, which must outlive the writing.
struct UsesAnswer {
    const std::vector<repo::MediaUse>* uses;
};
void WriteJson(json::Writer& w, const UsesAnswer& a) {
    w.BeginArray();
    for (const auto& u : *a.uses) writeUse(w, u);
    w.EndArray();
}

}  // namespace

void WriteJson(json::Writer& w, const MediaAnswer& a) {
    const repo::MediaRecord& r = *a.record;
    w.BeginObject().Key("_id").String(r.Id).Key("path").String(r.Path).Key("url").String(urlOf(a.base, r.Path));
    w.Key("type").String(r.Type).Key("bytes").Int(r.Bytes);
    // A width above 0 marks an image. For other uploads width, height and derivatives are left out
    // altogether, not written as 0 or an empty array.
    if (r.Width > 0) {
        w.Key("width").Int(r.Width).Key("height").Int(r.Height).Key("derivatives").BeginArray();
        for (const auto& d : r.Derivatives) {
            w.BeginObject().Key("path").String(d.Path).Key("url").String(urlOf(a.base, d.Path));
            w.Key("width").Int(d.Width).Key("height").Int(d.Height).Key("type").String(d.Type);
            w.Key("bytes").Int(d.Bytes).EndObject();
        }
        w.EndArray();
    }
    w.Key("uploader").String(r.Uploader).Key("createTime").String(model::FormatRfc3339(r.CreateTime));
    // Left out only when never set; an alt text set to "" is still written.
    if (r.Alt) w.Key("alt").String(*r.Alt);
    if (r.Focal) w.Key("focal").BeginObject().Key("x").Double(r.Focal->X).Key("y").Double(r.Focal->Y).EndObject();
    w.EndObject();
}

void WriteJson(json::Writer& w, const MediaListAnswer& a) {
    w.BeginObject().Key("list").BeginArray();
    for (const auto& r : a.page->List) WriteJson(w, MediaAnswer{&r, a.base});
    w.EndArray();
    w.Key("total").Int(a.page->Total).Key("page").Int(a.pageNo).Key("size").Int(a.size).EndObject();
}

void WriteJson(json::Writer& w, const SrcsetAnswer& a) {
    w.BeginObject().Key("_id").String(a.id).Key("src").String(a.src).Key("width").Int(a.width);
    w.Key("height").Int(a.height).Key("alt").String(a.alt).Key("srcset").String(a.srcset);
    w.Key("webpSrcset").String(a.webpSrcset).Key("sizes").String(a.sizes).EndObject();
}

// Versions of 480 and 960 pixels give "URL 480w, URL 960w" in the record's order, with WebP kept
// in a set of its own so a page can offer it separately. A record without derivatives keeps `src`,
// with both sets and `sizes` empty.
SrcsetAnswer MakeSrcset(const repo::MediaRecord& r, std::string_view base) {
    SrcsetAnswer a{r.Id, urlOf(base, r.Path), r.Width, r.Height, r.Alt.value_or(""), {}, {}, {}};
    int32_t widest = 0;
    for (const auto& d : r.Derivatives) {
        std::string& set = d.Type == "image/webp" ? a.webpSrcset : a.srcset;
        if (!set.empty()) set += ", ";
        set += fmt::format("{} {}w", urlOf(base, d.Path), d.Width);
        widest = std::max(widest, d.Width);
    }
    // A WebP original has only WebP versions: they serve as the plain set too.
    if (a.srcset.empty()) a.srcset = a.webpSrcset;
    // `widest` covers both sets. With 960 the text is "(max-width: 960px) 100vw, 960px": the image
    // fills narrower windows and is taken as 960 pixels wide elsewhere, so the browser does not
    // pick by a larger width than exists.
    if (widest > 0) a.sizes = fmt::format("(max-width: {0}px) 100vw, {0}px", widest);
    return a;
}

std::string MediaPathOf(std::string_view address, std::string_view base) {
    if (!base.empty() && address.starts_with(base) && address.substr(base.size()).starts_with("/"))
        address.remove_prefix(base.size() + 1);
    else if (address.starts_with("/asset/")) address.remove_prefix(std::string_view("/asset/").size());
    while (address.starts_with("/")) address.remove_prefix(1);
    if (!address.starts_with("images/") && !address.starts_with("files/")) return {};
    // Tested before the query and fragment are cut off, so two dots there refuse the address as
    // well.
    if (address.find("..") != std::string_view::npos) return {};
    return std::string(address.substr(0, address.find_first_of("?#")));
}

// The srcset route is registered with plain GET, unlike the other four, which use the JWT
// variants.
void Media(ApiRouter& root) {
    root.GETJWT("/media/list", MediaList);
    root.GETJWT("/media/detail/:id", MediaDetail);
    root.POSTJWT("/media/update", MediaUpdate);
    root.POSTJWT("/media/delete/:id", MediaDelete);
    root.GET("/media/srcset", MediaSrcset);
}

Reply MediaList(http::Context& c, ApiSession& s) {
    const PageQuery q = UtilQueryPageSize(c);
    auto page = repo::MediaList(s.CreateRepoCtx(), q.page, q.size, c.Query("type").value_or(""));
    if (!page) return page.error();
    return Ok(MediaListAnswer{&*page, s.Svc->Conf->PublicBaseUrl, q.page, q.size});
}

Reply MediaDetail(http::Context& c, ApiSession& s) {
    auto found = repo::MediaById(s.CreateRepoCtx(), c.Param("id"));
    if (!found) return found.error();
    if (!*found) return Fail(std::string(kNoMedia));
    return Ok(MediaAnswer{&**found, s.Svc->Conf->PublicBaseUrl});
}

// {"_id": ..., "alt": "...", "focal": {"x": 0..1, "y": 0..1}}: the members given are set.
Reply MediaUpdate(http::Context& c, ApiSession& s) {
    // Parsing without exceptions gives a discarded value for bad JSON. It is not an object, so a
    // broken body gets the same answer as a missing or non-text "_id".
    const nlohmann::json body = nlohmann::json::parse(c.Body(), nullptr, false);
    if (!body.is_object() || !body.contains("_id") || !body["_id"].is_string()) return Fail("id错误");
    std::optional<std::string> alt;
    std::optional<repo::MediaFocal> focal;
    if (const auto it = body.find("alt"); it != body.end()) {
        if (!it->is_string()) return Fail("alt 须为文本");
        alt = it->get<std::string>();
    }
    if (const auto it = body.find("focal"); it != body.end()) {
        // Both ends count: 0 and 1 pass, 1.01 does not. A missing coordinate arrives as null and
        // fails, so a focal point needs both x and y.
        const auto inUnit = [](const nlohmann::json& v) {
            return v.is_number() && v.get<double>() >= 0 && v.get<double>() <= 1;
        };
        // The object test must come first, since value() throws on any other type.
        if (!it->is_object() || !inUnit(it->value("x", nlohmann::json())) || !inUnit(it->value("y", nlohmann::json())))
            return Fail("focal 须为 {\"x\":0到1,\"y\":0到1}");
        focal = repo::MediaFocal{(*it)["x"].get<double>(), (*it)["y"].get<double>()};
    }
    const std::string id = body["_id"];
    auto done = repo::MediaDescribe(s.CreateRepoCtx(), id, alt, focal);
    if (!done) return done.error();
    if (!*done) return Fail(std::string(kNoMedia));
    // Read again so the answer shows the whole stored record, including members this request did
    // not give. The record may have been deleted since the update, hence the second test for an
    // empty result.
    auto found = repo::MediaById(s.CreateRepoCtx(), id);
    if (!found) return found.error();
    if (!*found) return Fail(std::string(kNoMedia));
    return Ok(MediaAnswer{&**found, s.Svc->Conf->PublicBaseUrl});
}

// Refused while a content record names the upload (its cover, its text): the answer names
// them. Otherwise the record goes, then its files.
Reply MediaDelete(http::Context& c, ApiSession& s) {
    auto found = repo::MediaById(s.CreateRepoCtx(), c.Param("id"));
    if (!found) return found.error();
    if (!*found) return Fail(std::string(kNoMedia));
    // Refers into `found`, so it stays valid after the database record is removed and can still
    // name the files to delete.
    const repo::MediaRecord& r = **found;
    auto uses = repo::MediaUses(s.CreateRepoCtx(), needleOf(r));
    if (!uses) return uses.error();
    if (!uses->empty()) {
        std::string names;
        for (const auto& u : *uses) names += fmt::format("{}{}《{}》", names.empty() ? "" : ", ", u.Collection, u.Name);
        // The failure envelope with the names as its result (a Reply's error carries no value).
        WriteResult(c, 200, NewFailResultWithData("仍被引用，不能删除: " + names, UsesAnswer{&*uses}));
        // The answer has already been written above, so the reply returned carries nothing.
        return {};
    }
    // Comes before the files: if it fails, the handler returns with the files still in place for
    // the record that names them.
    auto removed = repo::MediaRemove(s.CreateRepoCtx(), r.Id);
    if (!removed) return removed.error();
    removeFiles(*s.Svc, r);
    // The count is 0 when the record was already gone by the time of the removal, for instance
    // through a second request.
    return Ok(repo::DeleteSummary{*removed ? 1 : 0});
}

// `id`: a record's identifier; `url`: an address of an image (the original's or a
// derivative's) as the site writes it, or its path.
Reply MediaSrcset(http::Context& c, ApiSession& s) {
    // Starts as a successful lookup that found nothing, so a url that is not an upload path ends
    // in the "not found" answer below without a query.
    Result<std::optional<repo::MediaRecord>> found = std::optional<repo::MediaRecord>();
    // `id` wins when both are given, and an empty `id` counts as absent, so `url` is then tried.
    if (auto id = c.Query("id"); id && !id->empty()) {
        found = repo::MediaById(s.CreateRepoCtx(), *id);
    } else if (auto url = c.Query("url"); url && !url->empty()) {
        const std::string path = MediaPathOf(*url, s.Svc->Conf->PublicBaseUrl);
        if (!path.empty()) found = repo::MediaByPath(s.CreateRepoCtx(), path);
    } else {
        return Fail("需要 id 或 url");
    }
    if (!found) return found.error();
    // A width of 0 means the upload is not an image. It has no srcset to offer and is answered
    // like an unknown one.
    if (!*found || (*found)->Width == 0) return Fail(std::string(kNoMedia));
    return Ok(MakeSrcset(**found, s.Svc->Conf->PublicBaseUrl));
}

}  // namespace wren::api
