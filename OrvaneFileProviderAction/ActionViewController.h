#pragma once
// The principal class of the action extension: the system shows it for the
// domain the host added when the domain needs the user.  Whatever the error,
// `prepareForError` shows the authentication sheet naming the domain; a
// request without a domain identifier (the default domain, for which this
// extension is not meant) ends at once as cancelled by the user.
//
// THREAD-SAFETY: main thread only.

#include <string>

#include "Common/AppLog.h"
#include "Platform/FileProvider/Framework/Domain.h"
#include "Platform/FileProvider/UI/ActionExtension.h"

namespace orvane {

class ActionViewController final : public fileprovider::ActionExtensionViewController {
 public:
  ActionViewController();

  /// The domain of the request, with an empty display name.
  fileprovider::Domain fileProviderDomain() const;

  void prepareForError(const foundation::Error& error) override;

 private:
  AppLog logger_{"Action"};
};

}  // namespace orvane
