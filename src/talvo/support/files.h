#pragma once
// Reading and writing whole files. A file the system refuses (held open by a
// spreadsheet program, a read-only folder) raises talvo::FileAccessError, so the
// windows can ask the user to close it; nothing half-written ever carries the final name.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace talvo::files {

// A path as UTF-8 text and a path from UTF-8 text, right for any character on every system. Never
// path::string() or a path made from std::string (the ANSI code page on Windows), nor wstring()
// (the C++ locale on Linux, which stops at the first Japanese folder name).
std::string utf8_text(const std::filesystem::path& p);
std::filesystem::path utf8_path(std::string_view text);

// True for the errors that mean "the system refused access".
bool access_refused(const std::error_code& ec);

// Writes a file by calling `write` with a new, empty temporary file beside `path`, then
// moving it, synced to disk, over `path`. A refused write raises FileAccessError, other failures
// talvo::Error; an exception from `write` passes through after cleanup.
void write_replacing(const std::filesystem::path& path,
                     const std::function<void(const std::filesystem::path& temp)>& write);

// Replaces the file's content with `bytes`, through write_replacing.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Replaces the file's content with the pieces `produce` hands to its `put`, in order, through
// write_replacing; a big file need not sit in memory whole.
using PutBytes = std::function<void(std::string_view bytes)>;
void write_file_streamed(const std::filesystem::path& path, const std::function<void(const PutBytes& put)>& produce);

// The whole file, at most `max_bytes` long (a longer one raises talvo::Error saying so). A
// refused read raises FileAccessError; any other failure talvo::Error with the cause in Japanese.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);
// The file's bytes handed to `take` in order, a piece at a time: each piece ends just after the
// last CR or LF within `piece_bytes` (after the first one beyond when a line is longer), and
// the last one, possibly empty, at the end of the file. Raises as read_file does.
void read_file_in_pieces(const std::filesystem::path& path, std::size_t max_bytes, std::size_t piece_bytes,
                         const std::function<void(std::string_view piece, bool last)>& take);

}  // namespace talvo::files
