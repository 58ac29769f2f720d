/*
 * Creates the delegate first and connects the settings window's opener only when both a delegate
 * and a factory exist.
 */
#include "app/shell/ZavrinoApp.hpp"

#include <utility>

namespace zavrino {

ZavrinoApp::ZavrinoApp(AppDelegate::Environment environment, SettingsSceneFactory makeSettingsScene)
    : appDelegate_(AppDelegate::create(std::move(environment))) {
    if (appDelegate_ && makeSettingsScene)
        appDelegate_->setSettingsWindowOpener(makeSettingsScene(*appDelegate_));
}

}  // namespace zavrino
