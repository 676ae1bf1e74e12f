// fileproviderctl's "list": a container listed page by page, the way the
// system asks for it.
#pragma once

#include "Platform/FileProvider/Tools/CommandSupport.h"

namespace fileproviderctl {

// list ID [--page-size N]: one item per line, then {"pages": P}.
void runList(const Options& options);

}  // namespace fileproviderctl
