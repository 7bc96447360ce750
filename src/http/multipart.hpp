#pragma once
// multipart/form-data (RFC 7578) read as the body arrives: the boundary comes from the
// request's Content-Type, values stay in memory, a file part waits in memory while it is
// small and in an unnamed file of the spool folder once it is not. Memory therefore stays
// bounded whatever the size of the upload, and nothing the form wrote can outlive it: its
// files have no name on disk and vanish when the form (the request's sink) goes.
//
// Errors are kept, not thrown: the first one stops the reading, drops what the form held
// (its spool files close at once), and the handler gets it when it asks for a field.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_sink.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace wren::http {

inline constexpr std::string_view kErrMissingFile = "http: no such file";
inline constexpr std::string_view kErrNotMultipart = "http: request is not a multipart form";

struct FormLimits {
    std::string spoolDir;                     // empty: the system's temporary folder
    uint64_t memoryFileBytes = 1 << 20;       // a file part larger than this waits on disk
    uint64_t memoryBytes = 4 << 20;           // all that one form holds in memory
    size_t partHeaderBytes = 16 << 10;        // the header block of one part
    size_t maxParts = 1000;
    // Files of one form in the spool folder at once: each holds a descriptor until the
    // request ends, so small parts past the memory budget must not each take one.
    size_t maxSpoolFiles = 16;
};

class FormFile;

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

private:
    friend class MultipartForm;
    friend class FormFileReader;
    std::string field_;
    std::string filename_;
    std::string contentType_;
    uint64_t size_ = 0;
    std::string memory_;  // the content while it is small
    UniqueFd spool_;      // the content once it is not: a file without a name
};

class MultipartForm final : public BodySink {
public:
    // `contentType` is the request's Content-Type header.
    MultipartForm(std::string_view contentType, FormLimits limits);
    ~MultipartForm() override;
    MultipartForm(const MultipartForm&) = delete;
    MultipartForm& operator=(const MultipartForm&) = delete;

    Status Write(std::string_view bytes) override;
    Status Finish() override;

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
    void fail(std::string message);

    FormLimits limits_;
    std::string delim_;  // CRLF "--" boundary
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
    std::vector<std::pair<std::string, std::string>> values_;
    std::deque<FormFile> files_;  // addresses stay put as files are added
    std::optional<Error> err_;
};

// The sink factory of routes that take forms.
BodySinkFactory MultipartSink(FormLimits limits);

// The file of `field` in the form of this request, read by its route's sink
// (MultipartSink); kErrNotMultipart on a route without one.
Result<const FormFile*> FormFileOf(const Context& c, std::string_view field);

// The last element of a path, as the stored name of an upload: "a/b/c.pdf" gives
// "c.pdf", "a/b/" gives "b", "/" stays "/".
std::string_view LastPathElement(std::string_view path);

}  // namespace wren::http
