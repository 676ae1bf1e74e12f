// Tells the desktop which links and documents the application opens: a
// desktop entry with the URL schemes and the document type, and a shared
// MIME package that names the document type's file-name pattern.
//
// Written below the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share):
//   applications/<identifier>.desktop   Exec="<program>" %U, MimeType= the
//                                       schemes' x-scheme-handler/<scheme>
//                                       types and the document types;
//                                       each action as a "Desktop Action"
//                                       section with its own Exec line
//   mime/packages/<identifier>.xml      each document type with its
//                                       case-sensitive glob ("*.orvanezip")
// A file whose contents are already right is left untouched; after a
// change the desktop's caches are refreshed with update-desktop-database
// and update-mime-database when they are installed (started directly with
// their arguments, never through a shell; their failure only leaves the
// caches stale).
//
// The program path is quoted as desktop entries require; a path holding a
// line break or other control character is refused (std::invalid_argument).
//
// THREAD-SAFETY: may be called from any thread; not concurrently for one
// identifier.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace desktop {

struct DocumentType {
    std::string mimeType;     // "application/x-orvanezip"
    std::string description;  // "Orvane archive"
    std::string extension;    // "orvanezip" (without the dot)
};

// An action of the entry ("[Desktop Action <identifier>]"): the program
// with its arguments and a field code ("%F": the chosen files).
struct DesktopAction {
    std::string identifier;  // "create-shared-link"
    std::string name;        // "Create a shared link"
    std::vector<std::string> arguments;
    std::string fieldCode = "%F";
};

struct DesktopRegistration {
    std::string identifier;  // "com.halvendor.orvane.macos"
    std::string name;        // "Orvane"
    std::filesystem::path program;
    std::vector<std::string> urlSchemes;
    std::vector<DocumentType> documentTypes;
    std::vector<DesktopAction> actions = {};

    // The data folder used when none is given.
    static std::filesystem::path userDataFolder();

    // Writes the files; returns whether anything changed.  Throws
    // std::filesystem::filesystem_error when a file cannot be written.
    bool install(const std::filesystem::path& dataFolder = userDataFolder()) const;

    std::string desktopEntry() const;
    std::string mimePackage() const;
    // One argument of an Exec line, quoted.
    static std::string quoteExecArgument(const std::string& argument);
};

}  // namespace desktop
