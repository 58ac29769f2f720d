#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QIcon>

namespace zavrino::platform {

/// The clickable face of a status item: its image, transparency, tooltip and accessibility texts, and
/// the one action its clicks send. Main thread only.
class StatusButton {
  public:
    /// The mouse-up that sent the action.
    struct Event {
        enum class Kind { leftMouseUp, rightMouseUp };
        Kind kind = Kind::leftMouseUp;
        /// The Control key was held.
        bool control = false;

        bool operator==(const Event&) const = default;
    };
    /// Called on left and right mouse-up only; the event is none when the click cannot be told apart
    /// (the action was sent without a mouse, for example).
    using Action = std::function<void(const std::optional<Event>& event)>;

    virtual ~StatusButton() = default;

    /// Shows `image`, or nothing for a null icon. A template image is drawn from its alpha alone, in
    /// the colour that suits the tray's appearance.
    virtual void setImage(const QIcon& image, bool isTemplate) = 0;
    /// 1.0 opaque, 0.5 half transparent.
    virtual void setAlphaValue(double alpha) = 0;
    virtual void setToolTip(const std::string& text) = 0;
    /// Called right before the tooltip shows, where the tray tells (see `announcesToolTip`); a text
    /// set from there is the one shown.
    virtual void setToolTipRequest(std::function<void()> request) = 0;
    /// Whether the tray tells when the tooltip is about to show, so that the tooltip can be brought up
    /// to date then rather than kept current all the time.
    virtual bool announcesToolTip() const = 0;
    /// What assistive technology names the item.
    virtual void setAccessibilityLabel(const std::string& text) = 0;
    /// What assistive technology reads as the item's current value.
    virtual void setAccessibilityValue(const std::string& text) = 0;
    virtual void setAction(Action action) = 0;
};

}  // namespace zavrino::platform
