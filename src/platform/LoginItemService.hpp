#pragma once

namespace zavrino::platform {

/// The application's own login item as one Boolean: whether the application starts when the person
/// logs in. Main thread only; both calls are synchronous.
class LoginItemService {
  public:
    virtual ~LoginItemService() = default;
    /// True exactly when the service manager reports the application's login item as enabled.
    virtual bool isEnabled() const = 0;
    /// Registers (true) or unregisters (false) the application as a login item. Reports no failure:
    /// a change that did not happen shows only in the next `isEnabled`.
    virtual void setEnabled(bool enabled) = 0;
};

}  // namespace zavrino::platform
