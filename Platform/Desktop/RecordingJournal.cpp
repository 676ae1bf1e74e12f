/*
 * Appends JSON records to the journal file, opening and closing it for each one, and finds the
 * journal's path in the environment.
 */
#include "Platform/Desktop/RecordingJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Platform/Desktop/DesktopError.h"
#include "Platform/Desktop/Pasteboard.h"

namespace desktop {

void appendJournalRecord(const std::filesystem::path& journal, const nlohmann::ordered_json& record) {
    // Compact output escapes line breaks inside strings, so a record stays on one line. Invalid
    // UTF-8 is replaced instead of making dump throw.
    const std::string line = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    bool written = false;
    int error = 0;
    if (fd >= 0) {
        ssize_t result;
        do {
            result = ::write(fd, line.data(), line.size());
        } while (result < 0 && errno == EINTR);
        // A short write counts as failure and is reported as EIO; continuing it would take a
        // second append.
        written = result == static_cast<ssize_t>(line.size());
        // Saved now because close may change errno.
        error = result < 0 ? errno : EIO;
        ::close(fd);
    } else {
        error = errno;
    }
    if (!written) {
        throw desktopError(kDesktopToolFailed,
                           "Could not record into " + journal.string() + ": " + std::strerror(error));
    }
}

std::optional<std::filesystem::path> processRecordingJournal() {
    const char* value = std::getenv(kRecordingFileVariable);
    if (!value || !*value) return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace desktop
