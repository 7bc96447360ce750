#pragma once
// The libvips fence: one owner per C handle. Every libvips object is a GObject, so one
// deleter serves them all; buffers libvips hands out are g_free'd.
#include <vips/vips.h>

#include <memory>

namespace wren::media {

// clang-format off
struct GObjectDeleter { void operator()(void* o) const { if (o) g_object_unref(o); } };
struct GFreeDeleter { void operator()(void* p) const { g_free(p); } };
// clang-format on

using ImagePtr = std::unique_ptr<VipsImage, GObjectDeleter>;
using SourcePtr = std::unique_ptr<VipsSource, GObjectDeleter>;
using GBufferPtr = std::unique_ptr<void, GFreeDeleter>;

}  // namespace wren::media
