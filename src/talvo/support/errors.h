#pragma once
// The error kinds: each message() is the finished Japanese message for the user.
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvo {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message), message_(message) {}
    // The whole message; what() is a C string and stops at a NUL that user input brought in.
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// The text to show for any error: the whole message of our own kinds, what() of others.
inline std::string message_of(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Error*>(&e)) return own->message();
    return e.what();
}

// A value the user gave cannot be taken (a person code already in use, an unreadable time).
class InvalidValueError : public Error {
public:
    using Error::Error;
};

// The scheduling rules refuse a plan or record change; nothing was written.
class PlanError : public Error {
public:
    using Error::Error;
};

// The system refused to read or write a file (typically open in a spreadsheet
// program, or a read-only folder); windows tell it apart to ask the user to close the file.
class FileAccessError : public Error {
public:
    FileAccessError(const std::string& message, std::string path) : Error(message), path_(std::move(path)) {}
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

}  // namespace talvo
