/*
 * Turns stored shortcut text into the key symbol and modifier mask that X11 works with. Qt parses
 * the text into a key sequence, which must hold exactly one combination. The key is then looked up
 * as a symbol and the Qt modifiers are translated bit by bit. Text that fails a step gives no
 * combination, so no partial result reaches the caller.
 */
#include "platform/qt/X11KeyCombination.hpp"

#include <QKeySequence>
#include <QString>
#include <array>
#include <utility>

namespace zavrino::platform {

namespace {

/// Keys whose X11 symbol differs from their Qt key code (below 0x100 they are the same: Latin-1).
constexpr std::array<std::pair<int, std::uint32_t>, 20> kNamedKeys{{
    {Qt::Key_Escape, 0xff1b}, {Qt::Key_Tab, 0xff09},      {Qt::Key_Backspace, 0xff08},
    {Qt::Key_Return, 0xff0d}, {Qt::Key_Enter, 0xff8d},    {Qt::Key_Insert, 0xff63},
    {Qt::Key_Delete, 0xffff}, {Qt::Key_Pause, 0xff13},    {Qt::Key_Print, 0xff61},
    {Qt::Key_Home, 0xff50},   {Qt::Key_End, 0xff57},      {Qt::Key_Left, 0xff51},
    {Qt::Key_Up, 0xff52},     {Qt::Key_Right, 0xff53},    {Qt::Key_Down, 0xff54},
    {Qt::Key_PageUp, 0xff55}, {Qt::Key_PageDown, 0xff56}, {Qt::Key_Menu, 0xff67},
    {Qt::Key_Help, 0xff6a},   {Qt::Key_Clear, 0xff0b},
}};

// Function keys are computed from their offset, so F5 gives 0xffbe + 4 = 0xffc2. Latin-1 keys pass
// through, and the rest need an entry in kNamedKeys.
std::optional<std::uint32_t> keysymOf(int key) {
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
        return 0xffbe + static_cast<std::uint32_t>(key - Qt::Key_F1);
    }
    // Space is 0x20, just outside the first range, so it is named separately.
    if ((key > 0x20 && key < 0x7f) || (key >= 0xa0 && key <= 0xff) || key == Qt::Key_Space) {
        return static_cast<std::uint32_t>(key);  // Latin-1: the key symbol is the character
    }
    for (const auto& [qtKey, keysym] : kNamedKeys) {
        if (qtKey == key) {
            return keysym;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<X11KeyCombination> X11KeyCombination::parse(std::string_view text) {
    const QKeySequence sequence = QKeySequence::fromString(
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QKeySequence::PortableText);
    if (sequence.count() != 1) {
        return std::nullopt;
    }
    const QKeyCombination combination = sequence[0];
    const auto keysym = keysymOf(combination.key());
    if (!keysym) {
        return std::nullopt;  // no key, an unknown one, or a modifier alone
    }
    const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
    // A modifier without a mask here, such as the keypad one, rejects the text instead of being
    // dropped silently.
    if (modifiers & ~(Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier)) {
        return std::nullopt;
    }
    X11KeyCombination result;
    result.keysym = *keysym;
    // "Ctrl+Alt+K" ends as keysym 0x4b with modifiers 4 | 8 = 12.
    if (modifiers & Qt::ShiftModifier) {
        result.modifiers |= shiftMask;
    }
    if (modifiers & Qt::ControlModifier) {
        result.modifiers |= controlMask;
    }
    if (modifiers & Qt::AltModifier) {
        result.modifiers |= mod1Mask;
    }
    if (modifiers & Qt::MetaModifier) {
        result.modifiers |= mod4Mask;
    }
    return result;
}

}  // namespace zavrino::platform
