#include "Platform/Desktop/DesktopRegistration.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace desktop {
namespace {

// A file that cannot be opened reads as an empty string, which is why writeIfChanged also checks
// that the file exists.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `contents` to `path` through a temporary file and a rename, unless
// it already holds them.
bool writeIfChanged(const std::filesystem::path& path, const std::string& contents) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && readAll(path) == contents) {
        return false;
    }
    std::filesystem::create_directories(path.parent_path());
    // The temporary file sits in the same folder as the target, so the rename stays within one
    // file system and readers see either the old or the new text, not a part of it.
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << contents;
        // Flushed before the check so that a full disk shows up in the stream state; an error met
        // only in the destructor would go unnoticed. The enclosing block closes the file before
        // the rename.
        out.flush();
        if (!out) {
            throw std::filesystem::filesystem_error("cannot write", temporary,
                                                    std::make_error_code(std::errc::io_error));
        }
    }
    std::filesystem::rename(temporary, path);
    return true;
}

// Apostrophes pass unchanged, which is enough because mimePackage puts its attribute values in
// double quotes.
std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Runs a cache tool by name from PATH with its arguments; output discarded.
void runTool(const char* tool, const std::string& argument) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string name(tool);
    std::string arg(argument);
    char* argv[] = {name.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // A tool that is not installed or fails is ignored: the files are already in place and only
    // the caches stay as they were.
    if (posix_spawnp(&pid, tool, &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        // Waits for the tool so that no zombie is left, and starts again when a signal interrupts
        // the wait.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

std::filesystem::path DesktopRegistration::userDataFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // The XDG rules accept only absolute paths here, so a relative or empty value falls back to
    // the folder under HOME.
    if (data && *data == '/') {
        return data;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".local" / "share";
}

// A path such as /opt/my app/50% becomes "/opt/my app/50%%" with its quotes, and a dollar sign
// gets two backslashes before it.
std::string DesktopRegistration::quoteExecArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
        // taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            throw std::invalid_argument("a program path with a control character cannot be registered");
        }
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            // Escaped for the Exec quoting, then the backslash again for the
            // desktop entry's string value.
            quoted += "\\\\";
        }
        if (c == '%') {
            quoted += '%';  // "%%" is a literal percent sign
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::string DesktopRegistration::desktopEntry() const {
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << name << "\n"
        << "Exec=" << quoteExecArgument(program.string()) << " %U\n"
        << "Terminal=false\n"
        << "Categories=Network;FileTransfer;\n"
        << "MimeType=";
    for (const auto& scheme : urlSchemes) {
        out << "x-scheme-handler/" << scheme << ";";
    }
    for (const auto& type : documentTypes) {
        out << type.mimeType << ";";
    }
    out << "\n";
    if (!actions.empty()) {
        out << "Actions=";
        for (const auto& action : actions) out << action.identifier << ";";
        out << "\n";
    }
    for (const auto& action : actions) {
        out << "\n[Desktop Action " << action.identifier << "]\n"
            << "Name=" << action.name << "\n"
            << "Exec=" << quoteExecArgument(program.string());
        for (const auto& argument : action.arguments) out << " " << quoteExecArgument(argument);
        out << " " << action.fieldCode << "\n";
    }
    return out.str();
}

std::string DesktopRegistration::mimePackage() const {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
    for (const auto& type : documentTypes) {
        out << "  <mime-type type=\"" << xmlEscaped(type.mimeType) << "\">\n"
            << "    <comment>" << xmlEscaped(type.description) << "</comment>\n"
            << "    <glob pattern=\"*." << xmlEscaped(type.extension) << "\" case-sensitive=\"true\"/>\n"
            << "  </mime-type>\n";
    }
    out << "</mime-info>\n";
    return out.str();
}

bool DesktopRegistration::install(const std::filesystem::path& dataFolder) const {
    const std::string entry = desktopEntry();  // refuses a bad program path before writing
    const auto applications = dataFolder / "applications";
    const auto mime = dataFolder / "mime";
    const bool entryChanged = writeIfChanged(applications / (identifier + ".desktop"), entry);
    bool mimeChanged = false;
    if (!documentTypes.empty()) {
        mimeChanged = writeIfChanged(mime / "packages" / (identifier + ".xml"), mimePackage());
    }
    // The tools read the folders' contents, so they run after both files are written.
    if (entryChanged) {
        runTool("update-desktop-database", applications.string());
    }
    if (mimeChanged) {
        runTool("update-mime-database", mime.string());
    }
    return entryChanged || mimeChanged;
}

}  // namespace desktop
