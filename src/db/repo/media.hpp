#pragma once
// The media library: one record per stored upload (an image with its derivatives, or a
// plain file), kept by its path below the upload folder, and the records of the content
// collections that still name one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model/time.hpp"
#include "db/repo/repo.hpp"
#include "util/error.hpp"

namespace wren::repo {

inline constexpr std::string_view kMediaCollection = "media";

struct MediaDerivative {
    std::string Path;
    int32_t Width = 0;
    int32_t Height = 0;
    std::string Type;  // MIME type
    int64_t Bytes = 0;
};

// Where the subject of an image is, as fractions of its width and height from the top left.
struct MediaFocal {
    double X = 0.5;
    double Y = 0.5;
    friend bool operator==(const MediaFocal&, const MediaFocal&) = default;
};

// {_id, path, type, bytes, width, height, derivatives, uploader, createTime, alt, focal}:
// width, height and derivatives only for images, alt and focal once an editor set them.
struct MediaRecord {
    std::string Id;  // 24 hexadecimal characters
    std::string Path;
    std::string Type;
    int64_t Bytes = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<MediaDerivative> Derivatives;
    std::string Uploader;  // the token's id; empty for open uploads
    model::Time CreateTime;
    std::optional<std::string> Alt;
    std::optional<MediaFocal> Focal;
};

// The record of `rec.Path` replaced by `rec` (an upload stored again under the same name
// replaces its file), or a new one; gives its identifier.
Result<std::string> MediaPut(const RepoSession& s, const MediaRecord& rec);
// The record with that identifier (a malformed one matches nothing).
Result<std::optional<MediaRecord>> MediaById(const RepoSession& s, std::string_view id);
// The record whose path, or one of whose derivatives' paths, is `path`.
Result<std::optional<MediaRecord>> MediaByPath(const RepoSession& s, std::string_view path);

struct MediaPage {
    std::vector<MediaRecord> List;
    int64_t Total = 0;
};
// Newest first; `type` empty: every record; a MIME type ("image/png"): those of it; a
// top-level type alone ("image"): those under it.
Result<MediaPage> MediaList(const RepoSession& s, int64_t page, int64_t size, std::string_view type);

// Sets the alternative text and the focal point that are given; gives whether the record exists.
Result<bool> MediaDescribe(const RepoSession& s, std::string_view id, const std::optional<std::string>& alt,
                           const std::optional<MediaFocal>& focal);
Result<bool> MediaRemove(const RepoSession& s, std::string_view id);

// A content record that names a stored file (in its cover or its text).
struct MediaUse {
    std::string Collection;  // "article", "banner", "category"
    std::string Id;
    std::string Name;  // its title or name
};
// The records whose cover or text holds `needle` (as it is, letter case significant).
Result<std::vector<MediaUse>> MediaUses(const RepoSession& s, std::string_view needle);

}  // namespace wren::repo
