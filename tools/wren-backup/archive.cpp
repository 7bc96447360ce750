/*
 * Packs named byte streams into a tar file in 512-byte blocks and reads them back in order, front
 * to back. On the writing side Begin, any number of Write calls and End make one entry, and Close
 * ends the archive; size_ and headerAt_ carry the running byte count and the header's place from
 * Begin to End. On the reading side Next finds an entry and Read hands out its bytes, with left_
 * and padding_ recording what still lies before the next header.
 */
#include "archive.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace wren::backup {
namespace {

constexpr size_t kBlock = 512;

// width - 1 octal digits and a NUL, as ustar writes them.
void octal(char* field, size_t width, uint64_t value) {
    // Digits are filled from the right with leading zeros: 0644 in a field of width 8 becomes
    // 0000644 and a NUL.
    field[width - 1] = '\0';
    for (size_t i = width - 1; i-- > 0; value /= 8) field[i] = static_cast<char>('0' + value % 8);
}

// Stops at the first byte that is no octal digit, so a NUL or a blank ends the number, and an
// empty field reads as 0.
uint64_t readOctal(const char* field, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width && field[i] >= '0' && field[i] <= '7'; ++i)
        v = v * 8 + static_cast<uint64_t>(field[i] - '0');
    return v;
}

// The eight bytes of the checksum field itself count as blanks, so the sum is the same before and
// after that field is filled in.
unsigned checksum(const char* block) {
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    return sum;
}

// A pax record "LEN key=value\n", whose length counts its own digits.
std::string paxRecord(std::string_view key, std::string_view value) {
    const size_t body = key.size() + value.size() + 3;  // blank, '=', newline
    // Adding digits can lengthen the number, hence the search. A path of 100 bytes gives body 107;
    // 108 and 109 fail since three digits make 110, and 110 fits.
    size_t len = body + 1;
    while (std::to_string(len).size() + body != len) ++len;
    return fmt::format("{} {}={}\n", len, key, value);
}

}  // namespace

Result<ArchiveWriter> ArchiveWriter::Create(const std::string& path) {
    ArchiveWriter w;
    w.file_.reset(std::fopen(path.c_str(), "w+b"));
    if (!w.file_) return Fail(fmt::format("create {}: {}", path, Reason(errno)));
    w.path_ = path;
    return w;
}

Status ArchiveWriter::header(const std::string& name, uint64_t size, char type, long at) {
    char h[kBlock] = {};
    // At most 99 bytes are copied, which leaves a NUL at the end of the 100-byte name field.
    std::memcpy(h, name.data(), std::min(name.size(), size_t{99}));
    octal(h + 100, 8, 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, size);
    octal(h + 136, 12, static_cast<uint64_t>(std::time(nullptr)));
    h[156] = type;
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // Must come after the other fields are set, as it sums them. Six digits suffice: 512 bytes of
    // 255 add up to 130560, below 8 to the 6th, 262144.
    octal(h + 148, 7, checksum(h));
    h[155] = ' ';
    if (std::fseek(file_.get(), at, SEEK_SET) != 0 || std::fwrite(h, 1, kBlock, file_.get()) != kBlock)
        return Fail(fmt::format("write {}: {}", path_, Reason(errno)));
    return {};
}

Status ArchiveWriter::Begin(const std::string& name) {
    if (name.size() > 99) {
        // The long name travels as the data of an 'x' entry placed directly before the real one,
        // whose own header holds only the first 99 bytes.
        const std::string pax = paxRecord("path", name);
        const long at = std::ftell(file_.get());
        if (auto st = header("pax", pax.size(), 'x', at); !st) return st;
        if (auto st = Write(pax); !st) return st;
        // Write has counted the pax record, which is not part of the entry's data.
        size_ = 0;
        const std::string pad((kBlock - pax.size() % kBlock) % kBlock, '\0');
        if (std::fwrite(pad.data(), 1, pad.size(), file_.get()) != pad.size())
            return Fail(fmt::format("write {}: {}", path_, Reason(errno)));
    }
    name_ = name;
    headerAt_ = std::ftell(file_.get());
    size_ = 0;
    return header(name, 0, '0', headerAt_);
}

Status ArchiveWriter::Write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size())
        return Fail(fmt::format("write {}: {}", path_, Reason(errno)));
    size_ += bytes.size();
    return {};
}

Status ArchiveWriter::End() {
    // The position after the last data byte is kept, because rewriting the header moves the file
    // position back to the entry's start.
    const long end = std::ftell(file_.get());
    if (auto st = header(name_, size_, '0', headerAt_); !st) return st;
    if (std::fseek(file_.get(), end, SEEK_SET) != 0) return Fail(fmt::format("seek {}: {}", path_, Reason(errno)));
    // Fills the last block: 110 bytes need 402 more, while 512 or 0 bytes need none because of the
    // outer remainder.
    const std::string pad((kBlock - size_ % kBlock) % kBlock, '\0');
    if (std::fwrite(pad.data(), 1, pad.size(), file_.get()) != pad.size())
        return Fail(fmt::format("write {}: {}", path_, Reason(errno)));
    return {};
}

Status ArchiveWriter::Close() {
    const std::string marker(2 * kBlock, '\0');
    // fflush hands the C library's buffer to the system before fsync forces it to disk; the other
    // order would leave buffered bytes out.
    if (std::fwrite(marker.data(), 1, marker.size(), file_.get()) != marker.size() || std::fflush(file_.get()) != 0 ||
        ::fsync(::fileno(file_.get())) != 0)
        return Fail(fmt::format("write {}: {}", path_, Reason(errno)));
    file_.reset();
    return {};
}

Result<ArchiveReader> ArchiveReader::Open(const std::string& path) {
    ArchiveReader r;
    r.file_.reset(std::fopen(path.c_str(), "rb"));
    if (!r.file_) return Fail(fmt::format("open {}: {}", path, Reason(errno)));
    return r;
}

Result<bool> ArchiveReader::block(char* out) {
    const size_t got = std::fread(out, 1, kBlock, file_.get());
    // Only a file that ends exactly between blocks counts as a clean end; a partial block or a
    // read error fails below.
    if (got == 0 && std::feof(file_.get())) return false;
    if (got != kBlock) return Fail("the archive ends inside a block");
    return true;
}

Result<std::optional<Entry>> ArchiveReader::Next() {
    // What is left of the entry before, unread, and its padding.
    while (left_ > 0) {
        // Reading instead of seeking notices an entry that is cut short, since a seek past the end
        // of a file succeeds.
        auto rest = Read(64 * 1024);
        if (!rest) return Fail(rest.error());
    }
    if (padding_ > 0 && std::fseek(file_.get(), static_cast<long>(padding_), SEEK_CUR) != 0)
        return Fail("the archive ends inside an entry");
    padding_ = 0;
    std::optional<std::string> longName;
    for (;;) {
        char h[kBlock];
        auto got = block(h);
        if (!got) return Fail(got.error());
        if (!*got) return Fail("the archive has no end marker (cut short?)");
        // Tested before the checksum: a zero block would sum to 256, its eight blanks, against a
        // stored 0 and look damaged.
        if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) return std::optional<Entry>();
        if (readOctal(h + 148, 8) != checksum(h)) return Fail("an entry's header is damaged (checksum)");
        const uint64_t size = readOctal(h + 124, 12);
        const std::string name(h, strnlen(h, 100));
        if (h[156] == 'x') {
            left_ = size;
            padding_ = (kBlock - size % kBlock) % kBlock;
            std::string records;
            while (left_ > 0) {
                auto part = Read(left_);
                if (!part) return Fail(part.error());
                records += *part;
            }
            if (std::fseek(file_.get(), static_cast<long>(padding_), SEEK_CUR) != 0) return Fail("short pax record");
            padding_ = 0;
            // The match starts at the blank after the length, so the name begins 6 bytes later and
            // runs to the newline. It is kept for the next header the loop reads.
            if (const auto at = records.find(" path="); at != std::string::npos) {
                const auto end = records.find('\n', at);
                longName = records.substr(at + 6, end - at - 6);
            }
            continue;
        }
        if (h[156] != '0' && h[156] != '\0') return Fail(fmt::format("an entry of an unknown kind: {}", name));
        left_ = size;
        padding_ = (kBlock - size % kBlock) % kBlock;
        return std::optional<Entry>(Entry{longName.value_or(name), size});
    }
}

// Never reaches into the padding, which Next skips. An empty result means the entry is used up, or
// that n was 0.
Result<std::string> ArchiveReader::Read(size_t n) {
    std::string out(static_cast<size_t>(std::min<uint64_t>(n, left_)), '\0');
    if (out.empty()) return out;
    if (std::fread(out.data(), 1, out.size(), file_.get()) != out.size())
        return Fail("the archive ends inside an entry");
    left_ -= out.size();
    return out;
}

}  // namespace wren::backup
