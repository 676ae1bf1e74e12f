// The plug-in's one exported symbol: the system creates the extension here.
#include "OrvaneFileProvider/Extension.h"
#include "Platform/FileProvider/Framework/ExtensionFactory.h"

FILEPROVIDER_EXTENSION_FACTORY(orvane::Extension)
