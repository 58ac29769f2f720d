#pragma once

#include <map>
#include <string>
#include <string_view>

#include <QIcon>

namespace zavrino {

/// The status-bar item's images, by name, from the application's own resources ("MenuBarOwlAwake"…).
/// Each name is looked up once, on first use, and the answer kept. Main thread only.
class MenuBarIconImages {
  public:
    MenuBarIconImages();

    /// The image named `name`; a null icon when the application has no such image.
    QIcon image(std::string_view name);

  private:
    std::map<std::string, QIcon, std::less<>> images_;
};

}  // namespace zavrino
