#pragma once
// A Beast body that streams a byte range of an open file (for large static files and
// ranges of them), read with pread so the descriptor's offset is never shared state.
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cerrno>

#include "http/exchange.hpp"

namespace wren::http {

struct FileRangeBody {
    using value_type = FileSpan;

    static std::uint64_t size(const value_type& v) { return v.length; }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const bhttp::header<isRequest, Fields>&, const value_type& b) : body_(b) {}

        void init(boost::beast::error_code& ec) {
            pos_ = body_.offset;
            remain_ = body_.length;
            ec = {};
        }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            if (remain_ == 0) {
                ec = {};
                return boost::none;
            }
            const size_t want = remain_ < buf_.size() ? static_cast<size_t>(remain_) : buf_.size();
            ssize_t n;
            do n = ::pread(body_.fd.Get(), buf_.data(), want, static_cast<off_t>(pos_));
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                // A file that shrank cannot keep the promised length: end the connection.
                ec = n < 0 ? boost::beast::error_code(errno, boost::system::system_category())
                           : boost::beast::error_code(bhttp::error::short_read);
                return boost::none;
            }
            pos_ += static_cast<uint64_t>(n);
            remain_ -= static_cast<uint64_t>(n);
            ec = {};
            return {{const_buffers_type(buf_.data(), static_cast<size_t>(n)), remain_ > 0}};
        }

    private:
        const value_type& body_;
        uint64_t pos_ = 0;
        uint64_t remain_ = 0;
        std::array<char, 64 * 1024> buf_;
    };
};

}  // namespace wren::http
