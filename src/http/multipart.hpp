#pragma once
// multipart/form-data (RFC 7578) read as the body arrives: the boundary comes from the
// request's Content-Type, values stay in memory, a file part waits in memory while it is
// small and on disk once it is not. On disk means, for the one file that the route stores
// (FormLimits::storeDir), a pending file in its final folder, named there by the handler
// once whole (so it is written once); for any other, an unnamed file of the spool folder.
// Memory therefore stays bounded whatever the size of the upload, and nothing the form
// wrote can outlive it: its files have no name on disk until committed and vanish when
// the form (the request's sink) goes.
//
// Disk work runs off the thread that feeds the body when FormLimits::offload is set: the
// bytes are handed over in chunks, written in order by one task at a time, and the form
// asks the body to wait (Ready) while too much is still unwritten.
//
// Errors are kept, not thrown: the first one stops the reading, drops what the form held
// (its files close at once), and the handler gets it when it asks for a field.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_sink.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace wren::http {

inline constexpr std::string_view kErrMissingFile = "http: no such file";
inline constexpr std::string_view kErrNotMultipart = "http: request is not a multipart form";

class FormFile;

struct FormLimits {
    std::string spoolDir;                // empty: the system's temporary folder
    uint64_t memoryFileBytes = 1 << 20;  // a file part larger than this waits on disk
    uint64_t memoryBytes = 4 << 20;      // all that one form holds in memory
    size_t partHeaderBytes = 16 << 10;   // the header block of one part
    size_t maxParts = 1000;
    // Files of one form in the spool folder at once: each holds a descriptor until the
    // request ends, so small parts past the memory budget must not each take one.
    size_t maxSpoolFiles = 16;
    // The folder of the file part that the route stores, asked for the first file of each
    // field: that part, once it goes to disk, goes straight into a pending file there (it
    // still counts as a spool file: it holds a descriptor as long). "": the part waits in
    // the spool like any other.
    std::function<std::string(const FormFile&)> storeDir;
    // Runs disk work elsewhere (the engine's worker pool); unset: at once, on the caller.
    std::function<void(std::move_only_function<void()>)> offload;
    // Bytes handed to the disk and not yet written past which the body waits.
    size_t diskBacklogBytes = 1 << 20;
    // Asked from the head, once per body: what the form holds until it goes (a place among
    // a bounded number of bodies). Null refuses the body: it is dropped, never stored, and
    // the route's handler finds no sink. Unset: every body is taken.
    std::function<std::shared_ptr<void>()> admit;
    // Whether the form of this request keeps its Fingerprint (a digest of every part, at
    // the cost of hashing the body once); unset: never.
    std::function<bool(const Context&)> fingerprint;
};

struct FormDisk;
struct FormFileDisk;

// The content of an uploaded file from its first byte; several readers may exist at once.
class FormFileReader {
public:
    explicit FormFileReader(const FormFile& file) : file_(&file) {}
    // Up to `n` bytes into `buf`; 0 at the end.
    Result<size_t> Read(char* buf, size_t n);
    // Everything not read yet, written to `fd`.
    Status CopyTo(int fd);

private:
    const FormFile* file_;
    uint64_t offset_ = 0;
};

// An uploaded file of the form.
class FormFile {
public:
    const std::string& Field() const { return field_; }
    // The name the client sent, reduced to its last path element.
    const std::string& Filename() const { return filename_; }
    const std::string& ContentType() const { return contentType_; }
    uint64_t Size() const { return size_; }
    Result<FormFileReader> Open() const { return FormFileReader(*this); }
    // The content is in a pending file of the folder FormLimits::storeDir gave.
    bool Pending() const;
    // The file holding the content, for readers that need a descriptor (valid while the
    // form lives; never read from its offset); -1 while the content is in Memory().
    int ContentFd() const;
    std::string_view Memory() const { return memory_; }
    // A pending file named `name` in that folder, replacing what was there, whole or not
    // at all. Errors read "open|write|close|rename FOLDER/NAME: reason", as a copy's would.
    Status Commit(std::string_view name) const;

private:
    friend class MultipartForm;
    friend class FormFileReader;
    std::string field_;
    std::string filename_;
    std::string contentType_;
    uint64_t size_ = 0;
    std::string storeDir_;                // where the route stores it; "" for the others
    std::string memory_;                  // the content while it is small
    std::shared_ptr<FormFileDisk> disk_;  // the content once it is not
};

class MultipartForm final : public BodySink {
    friend BodySinkFactory MultipartSink(FormLimits limits);

public:
    // `contentType` is the request's Content-Type header.
    MultipartForm(std::string_view contentType, FormLimits limits);
    ~MultipartForm() override;
    MultipartForm(const MultipartForm&) = delete;
    MultipartForm& operator=(const MultipartForm&) = delete;

    Status Write(std::string_view bytes) override;
    Status Finish() override;
    bool Ready(std::move_only_function<void()> resume) override;
    // Once fingerprinting is on: the parts in order, each by its disposition, field name,
    // file name, content type and a digest of its bytes, so that a repeat sent with another
    // boundary (clients choose one per attempt) is the same form. A form that failed is
    // known by its error, which is all its answer can depend on.
    std::string Fingerprint() const override;
    void KeepFingerprint();

    // Waits until every byte handed to the disk is written (on a thread that may block);
    // a spool file that could not be written then becomes the form's error. Idempotent.
    void Settle();

    // The error that stopped the reading; null while there is none.
    const Error* Err() const { return err_ ? &*err_ : nullptr; }
    // The first value of `field`, once the whole form has been read.
    std::optional<std::string_view> Value(std::string_view field) const;
    // The first file of `field`: the form's error if it has one, else kErrMissingFile.
    Result<const FormFile*> File(std::string_view field) const;
    // Every value and file in the order sent (complete once Finish has succeeded).
    const std::vector<std::pair<std::string, std::string>>& Values() const { return values_; }
    const std::deque<FormFile>& Files() const { return files_; }

private:
    enum class State { Preamble, BoundaryLine, Headers, Content, Epilogue };
    enum class Line { Start, Dash, Padding, Cr };
    enum class Kind { Skip, Value, File };

    std::string_view scanBody(std::string_view bytes);
    std::string_view boundaryLine(std::string_view bytes);
    std::string_view headers(std::string_view bytes);
    void falseDelimiter(std::string_view extra);
    void beginPart();
    void startContent();
    void content(std::string_view bytes);
    void spill(std::string_view bytes);
    void toDisk();
    void checkDisk();
    void fail(std::string message);
    void endPartDigest();

    FormLimits limits_;
    std::shared_ptr<void> admitted_;  // what FormLimits::admit gave, held as long as the form
    std::string delim_;               // CRLF "--" boundary
    State state_ = State::Preamble;
    Line line_ = Line::Start;
    std::string carry_;  // the end of the last write while it may begin a delimiter
    std::string head_;   // the header block being read
    size_t headSearch_ = 0;
    size_t parts_ = 0;
    bool inPart_ = false;
    bool done_ = false;
    Kind kind_ = Kind::Skip;
    uint64_t memoryUsed_ = 0;
    size_t spoolFiles_ = 0;
    std::string fill_;  // bytes of the current file part not yet handed to the disk
    std::shared_ptr<FormDisk> disk_;
    std::vector<std::pair<std::string, std::string>> values_;
    std::deque<FormFile> files_;  // addresses stay put as files are added
    std::optional<Error> err_;
    // While fingerprinting: the digest of the parts so far, of the current part's bytes,
    // and the current part's head as it counts.
    std::optional<crypto::Sha256Stream> formDigest_;
    std::optional<crypto::Sha256Stream> partDigest_;
    std::string partHead_;
    std::string fingerprint_;
};

// The sink factory of routes that take forms.
BodySinkFactory MultipartSink(FormLimits limits);

// The file of `field` in the form of this request, read by its route's sink
// (MultipartSink), once its disk work is done (Settle: blocks); kErrNotMultipart on a
// route without one.
Result<const FormFile*> FormFileOf(const Context& c, std::string_view field);

// The last element of a path, as the stored name of an upload: "a/b/c.pdf" gives
// "c.pdf", "a/b/" gives "b", "/" stays "/".
std::string_view LastPathElement(std::string_view path);

}  // namespace wren::http
