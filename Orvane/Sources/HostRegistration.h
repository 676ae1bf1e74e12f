#pragma once
// What the host tells the desktop about itself: its desktop entry (the links
// and documents it opens), also used as its autostart entry for launch at
// login.
#include "Platform/Desktop/DesktopRegistration.h"

namespace orvane {

/// The host's registration, for the running program.
desktop::DesktopRegistration hostDesktopRegistration();
/// The same with the entry's actions ("Create a shared link" for files):
/// what the desktop's application entry holds.
desktop::DesktopRegistration hostApplicationRegistration();

}  // namespace orvane
