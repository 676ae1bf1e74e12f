// The desktop entry and MIME package that route links and archives here.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Desktop/DesktopRegistration.h"
#include "TestSupport.h"

namespace desktop {
namespace {

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
// find with nothing printed after it.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

DesktopRegistration registration(std::filesystem::path program) {
    return DesktopRegistration{"com.halvendor.orvane.macos", "Orvane", std::move(program),
                               {"orvaneauth", "orvane"},
                               {{"application/x-orvanezip", "Orvane archive", "orvanezip"}}};
}

TEST(DesktopRegistrationTests, WritesTheEntryAndTheDocumentTypeOnce) {
    testing::TemporaryDirectory data;
    auto reg = registration("/opt/orvane/bin/orvane");
    EXPECT_TRUE(reg.install(data.path()));
    const std::string entry = readAll(data.path() / "applications/com.halvendor.orvane.macos.desktop");
    // The field code %U stands outside the quotes because the desktop entry format does not allow
    // field codes inside a quoted argument.
    EXPECT_NE(entry.find("Exec=\"/opt/orvane/bin/orvane\" %U\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/orvaneauth;x-scheme-handler/orvane;application/x-orvanezip;\n"),
              std::string::npos)
        << entry;
    const std::string mime = readAll(data.path() / "mime/packages/com.halvendor.orvane.macos.xml");
    EXPECT_NE(mime.find("<glob pattern=\"*.orvanezip\" case-sensitive=\"true\"/>"), std::string::npos) << mime;

    // The result of install tells whether anything was written: true for a first or changed
    // registration, false when the files already match.
    EXPECT_FALSE(reg.install(data.path()));  // unchanged: nothing written
    // Changing the program alone changes the Exec line, which is enough for the third install to
    // return true.
    reg.program = "/usr/bin/orvane";
    EXPECT_TRUE(reg.install(data.path()));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "applications/com.halvendor.orvane.macos.desktop.tmp"));
}

TEST(DesktopRegistrationTests, ProgramPathsAreQuotedForTheExecLine) {
    // A dollar sign gets two backslashes in the file: one is used up when the entry's string value
    // is read, the other escapes the sign inside the quotes. A percent sign is doubled instead, so
    // 100% becomes 100%%.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/orvane", "\"/usr/bin/orvane\""},
        {"/home/a b/orvane", "\"/home/a b/orvane\""},
        {"/x/$HOME/o", "\"/x/\\\\$HOME/o\""},
        {"/x/\"q\"/o", "\"/x/\\\\\"q\\\\\"/o\""},
        {"/x/`id`/o", "\"/x/\\\\`id\\\\`/o\""},
        {"/x/back\\slash", "\"/x/back\\\\\\slash\""},
        {"/x/100%/o", "\"/x/100%%/o\""},
    };
    for (const auto& [path, quoted] : cases) {
        EXPECT_EQ(DesktopRegistration::quoteExecArgument(path), quoted) << path;
    }
    testing::TemporaryDirectory data;
    // The line break would let the path start a second Exec line, so install must refuse it before
    // it creates the applications folder.
    EXPECT_THROW(registration("/x/line\nExec=evil").install(data.path()), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "applications"));
}

}  // namespace
}  // namespace desktop
