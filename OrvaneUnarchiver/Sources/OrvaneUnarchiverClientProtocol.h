// The messages a requester of the unarchiver service answers.  Selectors and
// argument types are the wire contract.
//
//   unarchiveProgress:  (one-way) the archive bytes consumed so far, int64.
#pragma once

#include <cstdint>

#include "Platform/Foundation/XPC/XPCInterface.h"

namespace orvane {

class OrvaneUnarchiverClientProtocol {
public:
    virtual ~OrvaneUnarchiverClientProtocol() = default;

    virtual void unarchiveProgress(std::int64_t bytes) = 0;

    static const foundation::XPCInterface& xpcInterface();
};

}  // namespace orvane
