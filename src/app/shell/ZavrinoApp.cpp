#include "app/shell/ZavrinoApp.hpp"

#include <utility>

namespace zavrino {

ZavrinoApp::ZavrinoApp(AppDelegate::Environment environment)
    : appDelegate_(AppDelegate::create(std::move(environment))) {}

}  // namespace zavrino
