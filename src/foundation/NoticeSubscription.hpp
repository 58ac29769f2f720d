#pragma once

namespace zavrino::platform {

/// A running subscription to change notices of the machine. Destroying it ends the notices: once
/// the destructor has returned, the subscriber's handler is not called again.
class NoticeSubscription {
  public:
    virtual ~NoticeSubscription() = default;
};

}  // namespace zavrino::platform
