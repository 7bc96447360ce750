#pragma once
// Real images for the tests, made with libvips in memory, and what an image holds once
// read back: a few kilobytes each, one per case, nothing kept in the repository.
#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wren::test::images {

struct Unref {
    void operator()(void* o) const {
        if (o) g_object_unref(o);
    }
};
using Image = std::unique_ptr<VipsImage, Unref>;

inline void Start() {
    static const bool ok = VIPS_INIT("wren-test") == 0;
    if (!ok) throw std::runtime_error("libvips did not start");
}

inline Image check(VipsImage* img, int rc) {
    if (rc != 0 || !img) throw std::runtime_error(std::string("libvips: ") + vips_error_buffer());
    return Image(img);
}

// `bands` bands of noise around mid-grey, `w` x `h` (noise keeps the files from
// shrinking to nothing, so a size is a real size).
inline Image Noise(int w, int h, int bands = 3) {
    Start();
    VipsImage* out = nullptr;
    Image joined;
    for (int b = 0; b < bands; ++b) {
        VipsImage* n = nullptr;
        Image noise = check(n, vips_gaussnoise(&n, w, h, "mean", 128.0 + 20 * b, "sigma", 40.0, nullptr));
        VipsImage* c = nullptr;
        Image band = check(c, vips_cast(noise.get(), &c, VIPS_FORMAT_UCHAR, nullptr));
        if (!joined) {
            joined = std::move(band);
            continue;
        }
        VipsImage* j = nullptr;
        joined = check(j, vips_bandjoin2(joined.get(), band.get(), &j, nullptr));
    }
    const VipsInterpretation space = bands == 4   ? VIPS_INTERPRETATION_CMYK
                                     : bands == 1 ? VIPS_INTERPRETATION_B_W
                                                  : VIPS_INTERPRETATION_sRGB;
    return check(out, vips_copy(joined.get(), &out, "interpretation", space, nullptr));
}

// The image saved as the suffix says (".jpg", ".png", ".webp", ".gif"), metadata kept.
inline std::string Save(VipsImage* img, const char* suffix) {
    void* buf = nullptr;
    size_t len = 0;
    if (vips_image_write_to_buffer(img, suffix, &buf, &len, nullptr) != 0)
        throw std::runtime_error(std::string("libvips save: ") + vips_error_buffer());
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

inline std::string Make(int w, int h, const char* suffix, int bands = 3) {
    return Save(Noise(w, h, bands).get(), suffix);
}

// An EXIF block (APP1 payload) with orientation `orientation` and a GPS latitude reference:
// the location data that must not reach a derivative.
inline std::string ExifWithGps(uint16_t orientation) {
    std::string e("Exif\0\0II\x2a\0\x08\0\0\0", 14);
    const auto u16 = [&e](uint16_t v) { e.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}); };
    const auto u32 = [&](uint32_t v) {
        u16(static_cast<uint16_t>(v & 0xffff));
        u16(static_cast<uint16_t>(v >> 16));
    };
    u16(2);  // IFD0: two entries
    u16(0x0112), u16(3), u32(1), u16(orientation), u16(0);
    u16(0x8825), u16(4), u32(1), u32(8 + 2 + 2 * 12 + 4);  // the GPS IFD, right after IFD0
    u32(0);
    u16(1);  // GPS IFD: the latitude reference "N"
    u16(0x0001), u16(2), u32(2), e.append("N\0\0\0", 4);
    u32(0);
    return e;
}

// A JPEG stored `w` x `h` with EXIF orientation `orientation` and a GPS tag.
inline std::string OrientedJpegWithGps(int w, int h, uint16_t orientation) {
    Image img = Noise(w, h);
    const std::string exif = ExifWithGps(orientation);
    vips_image_set_blob_copy(img.get(), VIPS_META_EXIF_NAME, exif.data(), exif.size());
    vips_image_set_int(img.get(), VIPS_META_ORIENTATION, orientation);
    return Save(img.get(), ".jpg");
}

// A flat sRGB colour `rgb`, converted to Display P3 and saved as a JPEG with that profile
// embedded: a viewer that ignores the profile sees other colours.
inline std::string DisplayP3Jpeg(int w, int h, const double (&rgb)[3]) {
    Start();
    VipsImage* b = nullptr;
    Image black = check(b, vips_black(&b, w, h, "bands", 3, nullptr));
    const double one[3] = {1, 1, 1};
    VipsImage* c = nullptr;
    Image colour = check(c, vips_linear(black.get(), &c, one, rgb, 3, "uchar", TRUE, nullptr));
    VipsImage* t = nullptr;
    Image srgb = check(t, vips_copy(colour.get(), &t, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr));
    VipsImage* p = nullptr;
    Image p3 = check(p, vips_icc_transform(srgb.get(), &p, "p3", "input_profile", "srgb", "embedded", FALSE, nullptr));
    return Save(p3.get(), ".jpg");
}

// The mean of each of the first three bands.
inline std::array<double, 3> MeanColour(const std::string& bytes) {
    Start();
    Image img(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
    std::array<double, 3> out{};
    for (int band = 0; img && band < 3; ++band) {
        VipsImage* e = nullptr;
        Image one = check(e, vips_extract_band(img.get(), &e, band, nullptr));
        vips_avg(one.get(), &out[static_cast<size_t>(band)], nullptr);
    }
    return out;
}

inline uint32_t crc32(std::string_view bytes) {
    uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A PNG whose header claims `w` x `h` pixels, followed by a little compressed nonsense:
// what a decompression bomb looks like before anything is decoded.
inline std::string PngClaiming(uint32_t w, uint32_t h) {
    const auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    const auto chunk = [&](std::string_view type, const std::string& data) {
        const std::string body = std::string(type) + data;
        return be32(static_cast<uint32_t>(data.size())) + body + be32(crc32(body));
    };
    const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
           chunk("IDAT", std::string("\x78\x9c\x01\x02", 4)) + chunk("IEND", "");
}

// What an image holds, read back from its bytes.
struct Facts {
    std::string loader;  // "VipsForeignLoadJpegBuffer", ...
    int width = 0, height = 0, bands = 0;
    VipsInterpretation interpretation = VIPS_INTERPRETATION_ERROR;
    bool exif = false;  // any EXIF block at all
    bool gps = false;   // a GPS entry in it
    int orientation = 1;
};

inline Facts Read(const std::string& bytes) {
    Start();
    Facts f;
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!loader) return f;
    f.loader = loader;
    Image img(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
    if (!img) return f;
    f.width = vips_image_get_width(img.get());
    f.height = vips_image_get_height(img.get());
    f.bands = vips_image_get_bands(img.get());
    f.interpretation = vips_image_get_interpretation(img.get());
    f.exif = vips_image_get_typeof(img.get(), VIPS_META_EXIF_NAME) != 0;
    f.gps = vips_image_get_typeof(img.get(), "exif-ifd3-GPSLatitudeRef") != 0;
    f.orientation = vips_image_get_orientation(img.get());
    return f;
}

}  // namespace wren::test::images
