// Code page 932 through glibc's iconv, whose CP932 table is Windows' own.
#include <iconv.h>

#include <cerrno>
#include <system_error>

#include "talvo/support/codec_system.h"

namespace talvo::codec::detail {

namespace {

// One iconv conversion descriptor, reused by its thread.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw std::system_error(errno, std::generic_category(), std::string("iconv_open ") + from + " -> " + to);
    }
    ~Iconv() { iconv_close(cd_); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    // Appends the converted bytes; false on an invalid or incomplete sequence.
    bool convert(std::string_view in, std::string& out) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        std::size_t used = out.size();
        while (src_left > 0) {
            // Code page 932 to UTF-8 grows at most threefold (a half-width kana byte).
            out.resize(used + src_left * 3 + 16);
            char* dst = out.data() + used;
            std::size_t dst_left = out.size() - used;
            const std::size_t rc = iconv(cd_, &src, &src_left, &dst, &dst_left);
            used = out.size() - dst_left;
            if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
                out.resize(used);
                return false;
            }
        }
        out.resize(used);
        return true;
    }

private:
    iconv_t cd_;
};

}  // namespace

bool cp932_to_utf8(std::string_view in, std::string& out) {
    thread_local Iconv cd("UTF-8", "CP932");
    return cd.convert(in, out);
}

bool utf8_to_cp932(std::string_view in, std::string& out) {
    thread_local Iconv cd("CP932", "UTF-8");
    return cd.convert(in, out);
}

}  // namespace talvo::codec::detail
