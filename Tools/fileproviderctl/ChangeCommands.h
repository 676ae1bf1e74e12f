// fileproviderctl's `anchor` and `changes`: the sync anchor of an
// enumerator, and the changes since an anchor, asked for the way the system
// asks for them.
//
//   anchor [--container ID]
//       {"anchor": BASE64 or null, "date": ISO 8601 or null}
//   changes [--from ANCHOR] [--container ID]
//       {"deleted": ID} and {"updated": ITEM} lines, in the order the
//       extension reported them, then {"anchor": BASE64, "moreComing":
//       false, "date": ISO 8601 or null}
//
// The container defaults to the working set.  Without `--from`, the
// changes are asked for from the enumerator's current anchor, or from the
// empty anchor when it has none.  An anchor is given in Base64 ("" is the
// empty anchor).  A failure of the extension (syncAnchorExpired included)
// is thrown, as the system would then enumerate again.
#pragma once

#include "Tools/fileproviderctl/CommandSupport.h"

namespace fileproviderctl {

void runAnchor(const Options& options);
void runChanges(const Options& options);

}  // namespace fileproviderctl
