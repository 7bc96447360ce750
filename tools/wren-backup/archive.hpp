#pragma once
// The backup's archive: a POSIX tar (ustar, with a pax record for names beyond 100 bytes),
// so `tar -tf` lists it and `tar -xf` unpacks it. Written to a regular file, since an entry's
// size is known only once it is whole: its header is written again at the end.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wren::backup {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

class ArchiveWriter {
public:
    static Result<ArchiveWriter> Create(const std::string& path);
    // An entry whose bytes follow through Write until End.
    Status Begin(const std::string& name);
    Status Write(std::string_view bytes);
    Status End();
    // The end marker, then the file is flushed to disk.
    Status Close();

private:
    Status header(const std::string& name, uint64_t size, char type, long at);
    FilePtr file_;
    std::string path_;
    std::string name_;
    long headerAt_ = -1;
    uint64_t size_ = 0;
};

struct Entry {
    std::string name;
    uint64_t size = 0;
};

class ArchiveReader {
public:
    static Result<ArchiveReader> Open(const std::string& path);
    // The next entry, or nothing at the end marker; an error for a damaged header.
    Result<std::optional<Entry>> Next();
    // Up to `n` bytes of the current entry's rest; empty at its end.
    Result<std::string> Read(size_t n);

private:
    Result<bool> block(char* out);  // false at the end of the file
    FilePtr file_;
    uint64_t left_ = 0;
    uint64_t padding_ = 0;
};

}  // namespace wren::backup
