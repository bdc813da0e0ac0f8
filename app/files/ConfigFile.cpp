/*
 * File helpers for the config directory: reading text files, replacing a file in one step,
 * serializing writers by locking the directory, and parsing JSON with a file:line:column error.
 * Failures come back through the caller's error string and a false or empty return, not through
 * exceptions. A write goes to a temporary file in the same directory, is synced, renamed over the
 * target, and then the directory is synced, so readers see either the old content or the new.
 * DirectoryLock holds an exclusive flock on the directory while it lives, so a read, change and
 * write done under it does not interleave with another holder.
 */
#include "app/files/ConfigFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnel::app {

namespace {

std::string errnoText(const std::string& path, int error) {
    return path + ": " + std::strerror(error);
}

// Loops because write may accept fewer bytes than asked; an interrupted call is retried, and any
// other error stops with errno left for the caller.
bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Creates missing ancestors first by recursion, each with mode 0700. EEXIST still counts as
// success, so a directory made by someone else in the meantime is fine, and an empty path ends the
// recursion.
bool makeDirectories(const std::filesystem::path& directory, std::string* error) {
    if (directory.empty()) {
        return true;
    }
    std::error_code code;
    if (std::filesystem::is_directory(directory, code)) {
        return true;
    }
    if (!makeDirectories(directory.parent_path(), error)) {
        return false;
    }
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errnoText(directory.string(), errno);
        return false;
    }
    return true;
}

bool syncDirectory(const std::string& directory, std::string* error) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = errnoText(directory, errno);
        return false;
    }
    const bool synced = fsync(fd) == 0;
    // errno is saved before close, so close cannot replace the fsync error that gets reported.
    const int syncError = errno;
    close(fd);
    if (!synced) {
        *error = errnoText(directory, syncError);
    }
    return synced;
}

// nlohmann's messages start with "[json.exception.parse_error.101] parse error at line 1,
// column 2: "; the position is reported separately, so only the reason is kept.
std::string parseReason(const std::string& what) {
    // The existing message example loses its bracket tag and then everything up to the first ": ",
    // leaving only the reason; a message that does not start with "parse error" keeps everything
    // after the tag.
    const std::string::size_type bracket = what.find("] ");
    std::string reason = bracket == std::string::npos ? what : what.substr(bracket + 2);
    if (reason.starts_with("parse error")) {
        if (const auto colon = reason.find(": "); colon != std::string::npos) {
            reason = reason.substr(colon + 2);
        }
    }
    return reason;
}

}  // namespace

std::optional<std::string> readTextFile(const std::string& path, MissingFile missing,
                                        std::string* error) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        const int openError = errno;
        // Only a missing file under readsAsEmpty becomes an empty string; every other open failure
        // is an error.
        if (openError == ENOENT && missing == MissingFile::readsAsEmpty) {
            return std::string();
        }
        *error = errnoText(path, openError);
        return std::nullopt;
    }
    std::ostringstream content;
    content << stream.rdbuf();
    // Only a hard read error fails here, since reaching the end of the file is normal.
    if (stream.bad()) {
        *error = path + ": read error";
        return std::nullopt;
    }
    return content.str();
}

bool writeFileAtomically(const std::string& path, std::string_view content, std::string* error) {
    const std::filesystem::path target(path);
    const std::filesystem::path directory =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    if (!makeDirectories(directory, error)) {
        return false;
    }
    // The hidden name ends in six X's for mkostemp to replace, and it sits in the target's
    // directory so the later rename stays within one file system.
    std::string temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    // mkostemp writes the chosen name into the buffer, so a mutable copy is used and read back on
    // the next line.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = errnoText(temporary, errno);
        return false;
    }
    temporary = name.data();
    const bool written = writeAll(fd, content) && fsync(fd) == 0;
    // errno is kept from before close, so a write or fsync failure is reported even if close
    // succeeds; when only close fails, its own errno is used.
    const int writeError = errno;
    if (close(fd) != 0 || !written) {
        *error = errnoText(temporary, written ? errno : writeError);
        unlink(temporary.c_str());
        return false;
    }
    // The rename replaces the target in one step, and the directory sync that follows makes the
    // rename itself durable.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *error = errnoText(path, errno);
        unlink(temporary.c_str());
        return false;
    }
    return syncDirectory(directory.string(), error);
}

// Blocks until the exclusive lock is granted and retries when a signal interrupts. On any failure
// fd_ stays -1 and error_ keeps the reason for held to report.
DirectoryLock::DirectoryLock(const std::string& fileInDirectory) {
    const std::filesystem::path target(fileInDirectory);
    const std::filesystem::path directory =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    if (!makeDirectories(directory, &error_)) {
        return;
    }
    fd_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errnoText(directory.string(), errno);
        return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error_ = errnoText(directory.string(), errno);
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

// Closing the descriptor releases the flock.
DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Callers must check this before relying on the lock; error is written only when the lock is not
// held.
bool DirectoryLock::held(std::string* error) const {
    if (fd_ < 0) {
        *error = error_;
    }
    return fd_ >= 0;
}

std::optional<nlohmann::json> parseJsonText(const std::string& text, const std::string& path,
                                            std::string* error) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& parseError) {
        // byte is the 1-based position of the character that stopped the parser.
        const size_t end =
            std::min<size_t>(parseError.byte == 0 ? 0 : parseError.byte - 1, text.size());
        const auto lineStart = text.rfind('\n', end == 0 ? std::string::npos : end - 1);
        const size_t line =
            1 + static_cast<size_t>(
                    std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(end), '\n'));
        const size_t column =
            lineStart == std::string::npos || end == 0 ? end + 1 : end - lineStart;
        *error = path + ":" + std::to_string(line) + ":" + std::to_string(column) +
                 ": not valid JSON: " + parseReason(parseError.what());
        return std::nullopt;
    }
}

}  // namespace varnel::app
