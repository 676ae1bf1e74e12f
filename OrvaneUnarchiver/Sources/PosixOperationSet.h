#pragma once

#include "OrvaneUnarchiver/Sources/OperationSet.h"

namespace orvane {

// The operation set on real files: the archive is read through a small
// read-ahead buffer; output files are created without following a symbolic
// link in the last component (mode 0666 less the umask) and written
// unbuffered, so a full disk shows as a short write and the times set later
// survive the close; folders are made with mode 0777 less the umask; times
// are set without following links.
const OperationSet& posixOperationSet();

}  // namespace orvane
