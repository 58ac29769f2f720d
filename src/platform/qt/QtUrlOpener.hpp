#pragma once

#include "platform/UrlOpener.hpp"

namespace zavrino::platform {

/// Opens web addresses with the desktop's URL handler (QDesktopServices). Needs a QGuiApplication.
class QtUrlOpener final : public UrlOpener {
  public:
    bool open(const std::string& url) override;
};

}  // namespace zavrino::platform
