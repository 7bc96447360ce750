#include "media/image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "media/vips_handles.hpp"

namespace wren::media {
namespace {

struct TypeRow {
    ImageType type;
    std::string_view name, extension, mime, loader;
};
// clang-format off
constexpr TypeRow kTypes[] = {
    {ImageType::Jpeg, "jpeg", ".jpg", "image/jpeg", "jpegload_source"},
    {ImageType::Png, "png", ".png", "image/png", "pngload_source"},
    {ImageType::Webp, "webp", ".webp", "image/webp", "webpload_source"},
    {ImageType::Gif, "gif", ".gif", "image/gif", "gifload_source"},
};
// clang-format on
const TypeRow& row(ImageType t) { return kTypes[static_cast<size_t>(t)]; }

// libvips once per process: one thread per image (the in-flight bound is what limits
// memory, and parallel sizes are what exhausted it elsewhere); no operation cache, which
// would keep decoded pixels alive after their request; and only the four loaders an
// upload may reach, so a file that sniffs as anything else (SVG, PDF, TIFF, ...) never
// gets a parser.
void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("wren") != 0) return;
        // Its warnings (a damaged tile, say) come back as the failures they cause.
        g_log_set_handler(
            "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        vips_concurrency_set(1);
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_block_untrusted_set(TRUE);
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const char* loader :
             {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadWebp", "VipsForeignLoadNsgif"})
            vips_operation_block_set(loader, FALSE);
    });
}

// libvips' own words for the last failure (kept for the log), cleared for the next.
std::string vipsReason() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::unexpected<Error> fault(ImageFault code, std::string message) {
    Error e(std::move(message), code);
    if (std::string reason = vipsReason(); !reason.empty()) e.cause = std::make_shared<const Error>(reason);
    return std::unexpected<Error>(std::move(e));
}

// A source of its own over the bytes: a descriptor is reopened, so nothing here moves the
// owner's file offset, and libvips may map the file.
Result<SourcePtr> openSource(const ImageBytes& bytes) {
    start();
    VipsSource* s = bytes.fd >= 0 ? vips_source_new_from_file(fmt::format("/proc/self/fd/{}", bytes.fd).c_str())
                                  : vips_source_new_from_memory(bytes.memory.data(), bytes.memory.size());
    if (!s) return Fail(fmt::format("image source: {}", vipsReason()));
    return SourcePtr(s);
}

// The same image with one more step applied; `step` fills its output or fails.
template <class Step>
Result<ImagePtr> then(const ImagePtr& in, Step step) {
    VipsImage* out = nullptr;
    if (step(in.get(), &out) != 0) return fault(kUndecodable, "image operation failed");
    return ImagePtr(out);
}

// sRGB (or plain grey) in 8 bits, whatever the source held: CMYK, 16-bit, other spaces.
Result<ImagePtr> toSrgb(ImagePtr img) {
    const VipsInterpretation now = vips_image_get_interpretation(img.get());
    if (now == VIPS_INTERPRETATION_sRGB || now == VIPS_INTERPRETATION_B_W) return img;
    const VipsInterpretation want = now == VIPS_INTERPRETATION_GREY16 ? VIPS_INTERPRETATION_B_W
                                                                      : VIPS_INTERPRETATION_sRGB;
    return then(img, [want](VipsImage* in, VipsImage** out) { return vips_colourspace(in, out, want, nullptr); });
}

uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}
void putLe32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The WebP saver of this libvips writes an EXIF chunk even when told to strip: the
// container's EXIF and XMP chunks go here, and the VP8X flags that announce them.
std::string dropWebpMetadata(std::string in) {
    const std::string_view view(in);
    if (view.size() < 12 || view.substr(0, 4) != "RIFF" || view.substr(8, 4) != "WEBP") return in;
    std::string out = in.substr(0, 12);
    for (size_t at = 12; at + 8 <= in.size();) {
        const std::string_view fourcc(in.data() + at, 4);
        const size_t size = le32(in.data() + at + 4);
        const size_t whole = 8 + size + (size & 1);
        if (at + whole > in.size()) return in;  // not a container we understand: as written
        if (fourcc != "EXIF" && fourcc != "XMP ") {
            out.append(in, at, whole);
            if (fourcc == "VP8X" && size > 0) out[out.size() - whole + 8] &= static_cast<char>(~0x0c);
        }
        at += whole;
    }
    putLe32(out.data() + 4, static_cast<uint32_t>(out.size() - 8));
    return out;
}

Result<std::string> encode(VipsImage* img, ImageType type) {
    void* buf = nullptr;
    size_t len = 0;
    int rc = -1;
    switch (type) {
        case ImageType::Jpeg:
            rc = vips_jpegsave_buffer(img, &buf, &len, "strip", TRUE, "Q", 82, "optimize_coding", TRUE, nullptr);
            break;
        case ImageType::Png: rc = vips_pngsave_buffer(img, &buf, &len, "strip", TRUE, "compression", 6, nullptr); break;
        // Effort 2 of 6: about 40% less time than the default 4 for files a few percent larger.
        case ImageType::Webp:
            rc = vips_webpsave_buffer(img, &buf, &len, "strip", TRUE, "Q", 80, "effort", 2, nullptr);
            break;
        case ImageType::Gif: rc = vips_gifsave_buffer(img, &buf, &len, "strip", TRUE, nullptr); break;
    }
    GBufferPtr owned(buf);
    if (rc != 0) return fault(kUndecodable, fmt::format("{} encoding failed", TypeName(type)));
    std::string bytes(static_cast<const char*>(owned.get()), len);
    if (type == ImageType::Webp) return dropWebpMetadata(std::move(bytes));
    return bytes;
}

// Every item of metadata goes (EXIF with its location, XMP, IPTC, comments, the profile
// once the pixels are sRGB, the orientation once applied): the savers' own stripping
// leaves an EXIF block made from what is left in some versions, so none is left.
void stripMetadata(VipsImage* img) {
    const StrvPtr fields(vips_image_get_fields(img));
    for (gchar** f = fields.get(); *f; ++f) vips_image_remove(img, *f);
}

// Per-thread buffers libvips keeps go back once the work of a call is done.
struct ThreadTidy {
    ~ThreadTidy() { vips_thread_shutdown(); }
};

}  // namespace

std::optional<ImageType> TypeOfExtension(std::string_view ext) {
    if (ext == ".jpeg") return ImageType::Jpeg;
    for (const TypeRow& r : kTypes)
        if (r.extension == ext) return r.type;
    return std::nullopt;
}
std::string_view TypeName(ImageType t) { return row(t).name; }
std::string_view TypeExtension(ImageType t) { return row(t).extension; }
std::string_view MimeType(ImageType t) { return row(t).mime; }

Result<ImageInfo> Inspect(const ImageBytes& bytes, ImageType type, uint64_t maxPixels) {
    const ThreadTidy tidy;
    auto src = openSource(bytes);
    if (!src) return Fail(src.error());
    const std::string loader(row(type).loader);
    if (!vips_foreign_is_a_source(loader.c_str(), src->get()))
        return fault(kNotThatType, fmt::format("not a {} image", TypeName(type)));
    // Lazy: this reads the header and decodes nothing.
    ImagePtr img(vips_image_new_from_source(src->get(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!img) return fault(kNotThatType, fmt::format("not a valid {} image", TypeName(type)));
    ImageInfo info{type, vips_image_get_width(img.get()), vips_image_get_page_height(img.get())};
    if (info.width <= 0 || info.height <= 0)
        return fault(kNotThatType, fmt::format("not a valid {} image", TypeName(type)));
    if (static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height) > maxPixels)
        return fault(kTooManyPixels, fmt::format("{} x {} pixels", info.width, info.height));
    if (vips_image_get_orientation_swap(img.get())) std::swap(info.width, info.height);
    return info;
}

std::vector<int> PlanWidths(std::span<const int> wanted, int width) {
    std::vector<int> out;
    for (int w : wanted)
        if (w > 0 && width > 0) out.push_back(std::min(w, width));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::vector<int>> ParseWidths(std::string_view text) {
    std::vector<int> out;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.empty()) continue;
        int w = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), w);
        if (ec != std::errc() || end != item.data() + item.size() || w <= 0 || w > VIPS_MAX_COORD)
            return Fail(fmt::format("image width {:?} is not a positive whole number", std::string(item)));
        out.push_back(w);
    }
    return out;
}

Result<std::vector<Rendition>> Render(const ImageBytes& bytes, const ImageInfo& info, std::span<const int> widths) {
    const ThreadTidy tidy;
    std::vector<Rendition> out;
    if (widths.empty()) return out;
    auto src = openSource(bytes);
    if (!src) return Fail(src.error());
    // One decode, at the largest width: JPEG and WebP shrink while they load; the loader
    // stops at a truncated or corrupt stream instead of padding it with grey.
    VipsImage* t = nullptr;
    // An embedded profile (Display P3, Adobe RGB, CMYK) is applied and the pixels exported
    // as sRGB: without "export_profile" this libvips keeps them in their own space.
    if (vips_thumbnail_source(src->get(), &t, widths.back(), "height", VIPS_MAX_COORD, "size", VIPS_SIZE_DOWN,
                              "export_profile", "srgb", "option_string", "fail_on=truncated", nullptr) != 0)
        return fault(kUndecodable, "the image does not decode");
    ImagePtr largest(t);
    vips_image_set_int(largest.get(), VIPS_META_CONCURRENCY, 1);
    auto srgb = toSrgb(std::move(largest));
    if (!srgb) return Fail(srgb.error());
    ImagePtr decoded(vips_image_copy_memory(srgb->get()));
    if (!decoded) return fault(kUndecodable, "the image does not decode");
    stripMetadata(decoded.get());
    std::vector<ImageType> types{ImageType::Webp};
    if (info.type != ImageType::Webp) types.push_back(info.type);
    for (auto w = widths.begin(); w != widths.end(); ++w) {
        ImagePtr sized;
        if (*w >= vips_image_get_width(decoded.get())) {
            sized.reset(static_cast<VipsImage*>(g_object_ref(decoded.get())));
        } else {
            auto r = then(decoded, [w](VipsImage* in, VipsImage** o) {
                return vips_thumbnail_image(in, o, *w, "height", VIPS_MAX_COORD, "size", VIPS_SIZE_DOWN, "no_rotate",
                                            TRUE, nullptr);
            });
            if (!r) return Fail(r.error());
            sized = std::move(*r);
        }
        vips_image_set_int(sized.get(), VIPS_META_CONCURRENCY, 1);
        for (ImageType type : types) {
            auto enc = encode(sized.get(), type);
            if (!enc) return Fail(enc.error());
            out.push_back(
                {type, vips_image_get_width(sized.get()), vips_image_get_height(sized.get()), std::move(*enc)});
        }
    }
    return out;
}

}  // namespace wren::media
