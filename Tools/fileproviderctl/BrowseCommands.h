// fileproviderctl's "list" and "fetch": a container listed page by page
// and a file's contents downloaded, the way the system asks for them.
#pragma once

#include "Tools/fileproviderctl/CommandSupport.h"

namespace fileproviderctl {

// list ID [--page-size N]: one item per line, then {"pages": P}.
void runList(const Options& options);
// fetch ID DEST: the contents moved to DEST, then the item.
void runFetch(const Options& options);

}  // namespace fileproviderctl
