// The files the menu's shared-link command offers, listed by the emulator.
#include <gtest/gtest.h>

#include "Common/SharedContainerDefaults.h"
#include "Orvane/Sources/OwnFolderFiles.h"
#include "OrvaneFileProvider/Tests/IntegrationSupport.h"

namespace orvane {
namespace {

class OwnFolderFilesTest : public testing::EmulatorTest {};

TEST_F(OwnFolderFilesTest, FilesOfTheOwnFolderAreOfferedAndFoldersAreNot) {
  signIn();
  sharedContainerDefaults().setDomain(host());
  EXPECT_EQ(ownFolderFileIdentifiers(), std::vector<std::string>{identifierOf("todo.txt")});

  // A host that is none of the environments ends the command.
  sharedContainerDefaults().setDomain("nowhere.example.com");
  EXPECT_THROW(ownFolderFileIdentifiers(), std::exception);
}

}  // namespace
}  // namespace orvane
