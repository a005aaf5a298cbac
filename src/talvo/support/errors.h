#pragma once
// The error kinds: each what() is the finished Japanese message for the user.
#include <stdexcept>
#include <string>
#include <vector>

namespace talvo {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
