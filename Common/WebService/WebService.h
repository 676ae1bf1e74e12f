#pragma once
// Every request of the web API (see Common/API.md).

#include "Common/WebService/AccountParameters.h"
#include "Common/WebService/ChangeParameters.h"
#include "Common/WebService/DeviceParameters.h"
#include "Common/WebService/ItemParameters.h"
#include "Common/WebService/SharedLinkParameters.h"
#include "Common/WebService/UploadParameters.h"
