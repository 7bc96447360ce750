#pragma once
// The libvips fence: one owner per C handle. Every libvips object is a GObject, so one
// deleter serves them all; buffers libvips hands out are g_free'd, lists of texts
// g_strfreev'd.
#include <vips/vips.h>

#include <memory>

namespace wren::media {

// clang-format off
struct GObjectDeleter { void operator()(void* o) const { if (o) g_object_unref(o); } };
struct GFreeDeleter { void operator()(void* p) const { g_free(p); } };
struct StrvDeleter { void operator()(gchar** v) const { g_strfreev(v); } };
// clang-format on

using ImagePtr = std::unique_ptr<VipsImage, GObjectDeleter>;
using SourcePtr = std::unique_ptr<VipsSource, GObjectDeleter>;
using GBufferPtr = std::unique_ptr<void, GFreeDeleter>;
using StrvPtr = std::unique_ptr<gchar*[], StrvDeleter>;  // a NULL-ended list of texts

}  // namespace wren::media
