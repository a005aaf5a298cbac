#pragma once
// The error kinds of the web link.
#include <string>
#include <utility>
#include <vector>

#include "talvo/support/errors.h"

namespace talvo {

// A sync or pairing request failed: what() is the message for the user, code() a short code
// ("OFFLINE", "NOT_PAIRED", the service's own codes, or empty).
class SyncError : public Error {
public:
    explicit SyncError(const std::string& message, std::string code = {}) : Error(message), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// A file of the web version could not be written or read; one message line per problem.
class WebSyncError : public Error {
public:
    explicit WebSyncError(std::vector<std::string> lines) : Error(join(lines)), lines_(std::move(lines)) {}
    const std::vector<std::string>& lines() const noexcept { return lines_; }

private:
    static std::string join(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
        return out;
    }
    std::vector<std::string> lines_;
};

}  // namespace talvo
