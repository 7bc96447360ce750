#pragma once
// Uploaded images: what their header says, checked against the type their name claims
// and a pixel limit before anything is decoded, and the smaller versions a page needs.
// Everything here blocks (decoding, encoding): call it on the worker pool.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace wren::media {

enum class ImageType { Jpeg, Png, Webp, Gif };

// ".jpg" and ".jpeg" name JPEG, ".png", ".webp", ".gif" the others (lower case, dot
// included); none for any other extension.
std::optional<ImageType> TypeOfExtension(std::string_view ext);
// "jpeg", "png", "webp", "gif": the records' and answers' word for the type.
std::string_view TypeName(ImageType t);
// The extension a version of this type is stored with (".jpg", ".png", ".webp", ".gif").
std::string_view TypeExtension(ImageType t);
std::string_view MimeType(ImageType t);

// Where an image's bytes are: a descriptor of a whole file (read, never moved or
// closed), or, when that is -1, memory.
struct ImageBytes {
    int fd = -1;
    std::string_view memory;
};

// Why an image is refused, as Error::code.
enum ImageFault : int {
    kNotThatType = 1,    // the header is not of the type the name claims
    kTooManyPixels = 2,  // the header claims more pixels than allowed
    kUndecodable = 3,    // the header passed, the pixels do not decode
};

// An image as displayed: its width and height once its orientation is applied.
struct ImageInfo {
    ImageType type = ImageType::Jpeg;
    int width = 0;
    int height = 0;
};

// Reads the header only: fails kNotThatType unless it is a `type` image, kTooManyPixels
// when width x height exceeds `maxPixels` (no pixel is decoded to find out).
Result<ImageInfo> Inspect(const ImageBytes& bytes, ImageType type, uint64_t maxPixels);

// The widths to make for an image `width` wide: each of `wanted` (positive) above it
// becomes its own width, duplicates go, ascending.
std::vector<int> PlanWidths(std::span<const int> wanted, int width);

// "400, 800,1600" as widths; fails naming the entry that is not a positive whole number.
Result<std::vector<int>> ParseWidths(std::string_view text);

struct Rendition {
    ImageType type = ImageType::Webp;
    int width = 0;
    int height = 0;
    std::string bytes;
};

// For each planned width, a WebP version and one of the image's own type: oriented as
// displayed, in sRGB, without metadata. Decodes the image once, shrinking while it loads
// and with one libvips thread; fails kUndecodable when its pixels do not decode whole.
Result<std::vector<Rendition>> Render(const ImageBytes& bytes, const ImageInfo& info, std::span<const int> widths);

}  // namespace wren::media
