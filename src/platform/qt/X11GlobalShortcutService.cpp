/*
 * Turns key presses anywhere on an X11 display into handler calls. A shortcut's combination is
 * read from the stored defaults, translated into the keycodes that produce its key symbol and
 * grabbed on the root window; its handler runs when the key comes up. Two socket notifiers drive
 * this: the one on the X connection leads to `processEvents` and `handleKey`, the one on the
 * defaults file to `reload`. They share the table of shortcuts, in which an empty keycode list
 * means that nothing is grabbed. Without a display, handlers are only stored.
 */
#include "platform/qt/X11GlobalShortcutService.hpp"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>

#include "foundation/FileSystem.hpp"
#include "foundation/FileWatcher.hpp"
#include "platform/GlobalShortcutStorage.hpp"

namespace zavrino::platform {

namespace {

constexpr std::uint16_t kLockMask = XCB_MOD_MASK_LOCK;  // Caps Lock
constexpr std::uint16_t kNumLockMask = XCB_MOD_MASK_2;  // Num Lock on every common keymap
/// A combination is grabbed once for each state of Caps Lock and Num Lock, so it works whatever they are.
constexpr std::array<std::uint16_t, 4> kIgnoredModifierStates{0, kLockMask, kNumLockMask,
                                                              kLockMask | kNumLockMask};

struct FreeEvent {
    // xcb allocates events with malloc, so they must be released with free and not with delete.
    void operator()(xcb_generic_event_t* event) const { std::free(event); }
};
using Event = std::unique_ptr<xcb_generic_event_t, FreeEvent>;

int eventType(const xcb_generic_event_t* event) {
    // The top bit marks events sent by another client with SendEvent; masking it off leaves the
    // plain event code.
    return event->response_type & 0x7f;
}

}  // namespace

X11GlobalShortcutService::X11GlobalShortcutService(UserDefaults& defaults,
                                                   std::optional<std::filesystem::path> defaultsFile,
                                                   std::optional<std::string> display, Logger logger)
    : defaults_(defaults), logger_(std::move(logger)) {
    if (!display) {
        return;
    }
    int screenNumber = 0;
    connection_ = xcb_connect(display->c_str(), &screenNumber);
    // xcb_connect returns a connection object even when it fails, so the error has to be asked
    // for, and the failed object still needs xcb_disconnect.
    if (xcb_connection_has_error(connection_) != 0) {
        logger_.error("Global keyboard shortcuts are off: cannot connect to the X display %s", *display);
        unavailableLogged_ = true;
        xcb_disconnect(connection_);
        connection_ = nullptr;
        return;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // The display text may name a screen: ":0.1" gives screen number 1, so the iterator advances
    // once. Grabs apply to the root window of that screen only.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    root_ = screens.data->root;
    events_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
    QObject::connect(events_.get(), &QSocketNotifier::activated, [this] { processEvents(); });

    if (defaultsFile) {
        // A combination recorded later (the settings window, or another process) lands in this file.
        try {
            // The directory may not exist before the first value is saved; it is created, for its
            // owner only, before the watcher is set up on the file inside it.
            createDirectories(defaultsFile->parent_path(), 0700);
            watcher_ = std::make_unique<FileWatcher>(std::vector<std::filesystem::path>{*defaultsFile});
            watcherNotifier_ =
                std::make_unique<QSocketNotifier>(watcher_->descriptor(), QSocketNotifier::Read);
            QObject::connect(watcherNotifier_.get(), &QSocketNotifier::activated, [this] {
                if (!watcher_->takeChanges().empty()) {
                    // The new values must be read in before `reload` compares them with the
                    // combinations in use; in the other order the change would go unnoticed.
                    defaults_.synchronize();
                    reload();
                }
            });
        } catch (const FileError& error) {
            // Not fatal: the grabs still work, only later edits of the file are not noticed while
            // the program runs.
            logger_.error("Changes of global keyboard shortcuts take effect at the next launch: %s",
                          error.description());
        }
    }
}

std::unique_ptr<X11GlobalShortcutService> X11GlobalShortcutService::forApplication(UserDefaults& defaults,
                                                                                   const Paths& paths,
                                                                                   Logger logger) {
    std::optional<std::string> display;
    // On another platform plugin the display stays empty, even if DISPLAY is set, and the service
    // then makes no connection.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        display = qEnvironmentVariable("DISPLAY").toStdString();
    }
    return std::make_unique<X11GlobalShortcutService>(defaults, paths.userDefaultsFile(defaults.domain()),
                                                      std::move(display), std::move(logger));
}

X11GlobalShortcutService::~X11GlobalShortcutService() {
    disconnect();
}

void X11GlobalShortcutService::onKeyUp(const std::string& name, std::function<void()> handler) {
    auto& shortcut = shortcuts_[name];
    // Stored before the checks below, so a shortcut registered during a suspension is kept and
    // gets its grab from the `reload` that ends it. Registering a name again replaces its handler.
    shortcut.handler = std::move(handler);
    if (!connected()) {
        if (!unavailableLogged_) {
            unavailableLogged_ = true;
            logger_.notice("Global keyboard shortcuts need an X11 display; shortcut %s is off", name);
        }
        return;
    }
    update(name, shortcut);
}

void X11GlobalShortcutService::setSuspended(bool suspended) {
    if (suspended == suspended_) {
        return;
    }
    suspended_ = suspended;
    if (!suspended) {
        // The suspension flag is already cleared at this point; `reload` and `update` return at
        // once while it is set.
        reload();
        return;
    }
    for (auto& [name, shortcut] : shortcuts_) {
        ungrab(shortcut);
        // Forgotten, so that resuming grabs it again even when it did not change meanwhile.
        shortcut.combination.reset();
    }
    logger_.notice("Global keyboard shortcuts are suspended");
}

void X11GlobalShortcutService::reload() {
    if (!connected() || suspended_) {
        return;
    }
    for (auto& [name, shortcut] : shortcuts_) {
        update(name, shortcut);
    }
}

std::optional<X11KeyCombination> X11GlobalShortcutService::grabbedCombination(const std::string& name) const {
    const auto found = shortcuts_.find(name);
    // A combination whose grab failed is still remembered in the shortcut, but its keycode list is
    // empty, so it is not reported here.
    if (found == shortcuts_.end() || found->second.keycodes.empty()) {
        return std::nullopt;
    }
    return found->second.combination;
}

void X11GlobalShortcutService::update(const std::string& name, Shortcut& shortcut) {
    if (suspended_) {
        return;
    }
    const auto text = defaults_.stringForKey(globalShortcutDefaultsKey(name));
    std::optional<X11KeyCombination> combination;
    if (text) {
        combination = X11KeyCombination::parse(*text);
        // An empty text counts as no combination and is not an error; only text that cannot be
        // parsed is logged. Both end up as none below.
        if (!combination && !text->empty()) {
            logger_.error("Shortcut %s has an unreadable key combination: %s", name, *text);
        }
    }
    // Unchanged shortcuts keep their grabs, so a `reload` caused by some other setting does not
    // interrupt them. This also means that a failed combination is not tried again here until it
    // changes or a suspension has reset it.
    if (combination == shortcut.combination) {
        return;
    }
    // Has to come before the assignment, because `ungrab` needs the old combination's modifiers to
    // name the grabs it releases.
    ungrab(shortcut);
    shortcut.combination = combination;
    if (combination) {
        grab(name, shortcut);
    } else {
        logger_.notice("Shortcut %s has no key combination", name);
    }
}

void X11GlobalShortcutService::grab(const std::string& name, Shortcut& shortcut) {
    const X11KeyCombination combination = *shortcut.combination;
    const auto keycodes = keycodesOf(combination.keysym);
    if (keycodes.empty()) {
        logger_.error("Shortcut %s: no key of this keyboard gives key symbol 0x%x", name, combination.keysym);
        return;
    }
    // All requests are sent first and checked afterwards, which saves waiting for the server after
    // each one. A symbol found on two keys makes 2 x 4 = 8 requests, one for each key and lock
    // state.
    std::vector<xcb_void_cookie_t> cookies;
    for (const auto keycode : keycodes) {
        for (const auto ignored : kIgnoredModifierStates) {
            cookies.push_back(xcb_grab_key_checked(
                connection_, 0, root_, static_cast<std::uint16_t>(combination.modifiers | ignored), keycode,
                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
    }
    // Recorded before the results are known, so that `ungrab` can release the part that succeeded
    // if another part fails.
    shortcut.keycodes = keycodes;
    bool failed = false;
    bool inUse = false;
    for (const auto cookie : cookies) {
        // The loop goes on after a failure, because each checked request keeps its error until it
        // is collected. XCB_ACCESS is the server's answer when another client already holds the
        // same grab.
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
            failed = true;
            inUse = inUse || error->error_code == XCB_ACCESS;
            std::free(error);
        }
    }
    if (failed) {
        logger_.error(inUse ? "Shortcut %s: its key combination is in use by another program"
                            : "Shortcut %s: its key combination cannot be grabbed",
                      name);
        // All or nothing: a shortcut that worked only with Caps Lock off, say, would be confusing.
        // Releasing a grab that was refused has no effect on the server.
        ungrab(shortcut);
        return;
    }
    logger_.notice("Shortcut %s is active", name);
    // Events that arrived during the round trips wait in the connection's queue, not on the socket.
    QMetaObject::invokeMethod(
        events_.get(), [this] { processEvents(); }, Qt::QueuedConnection);
}

void X11GlobalShortcutService::ungrab(Shortcut& shortcut) {
    if (!connected() || shortcut.keycodes.empty() || !shortcut.combination) {
        shortcut.keycodes.clear();
        return;
    }
    for (const auto keycode : shortcut.keycodes) {
        for (const auto ignored : kIgnoredModifierStates) {
            xcb_ungrab_key(connection_, keycode, root_,
                           static_cast<std::uint16_t>(shortcut.combination->modifiers | ignored));
        }
    }
    // Ungrab requests have no reply to wait for and would otherwise stay in the output buffer,
    // leaving the keys blocked for other programs.
    xcb_flush(connection_);
    shortcut.keycodes.clear();
    // A release that arrives after this must not run the handler for a press seen under the old
    // grab.
    shortcut.pressed = false;
}

void X11GlobalShortcutService::regrabAll() {
    for (auto& [name, shortcut] : shortcuts_) {
        // The server also announces a mapping whenever input switches between keyboards (the first
        // synthetic key event, for one) although nothing moved. Grabs stay as they are then: letting go
        // of them, even briefly, would lose a combination pressed meanwhile.
        if (shortcut.combination && keycodesOf(shortcut.combination->keysym) != shortcut.keycodes) {
            ungrab(shortcut);
            grab(name, shortcut);
        }
    }
}

std::vector<std::uint8_t> X11GlobalShortcutService::keycodesOf(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int first = setup->min_keycode;
    // Both ends are included: keycodes 8 to 255 make 248 rows.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection_,
        xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    std::vector<std::uint8_t> keycodes;
    if (reply == nullptr) {
        return keycodes;
    }
    // A letter's symbol is the upper-case one in the stored text; a keymap may list only the lower case.
    const std::uint32_t lower = (keysym >= 'A' && keysym <= 'Z') ? keysym + ('a' - 'A') : keysym;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply);
    const int perKeycode = reply->keysyms_per_keycode;
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
    // The reply is a flat table with `perKeycode` symbols for each key. Row i belongs to keycode
    // first + i, so with first = 8 row 16 is keycode 24. The length test keeps a short reply from
    // being read past its end.
    for (int i = 0; perKeycode > 0 && i < count && (i + 1) * perKeycode <= length; ++i) {
        const auto* row = symbols + i * perKeycode;
        // The columns hold the symbols for the different modifier levels, and a match in one of
        // them is enough. Several keys may carry the same symbol, hence a list.
        if (std::any_of(row, row + perKeycode, [&](xcb_keysym_t s) { return s == keysym || s == lower; })) {
            keycodes.push_back(static_cast<std::uint8_t>(first + i));
        }
    }
    std::free(reply);
    return keycodes;
}

void X11GlobalShortcutService::processEvents() {
    Event pending;
    while (connected()) {
        // An event read ahead below is handled before new ones are fetched, which keeps the order.
        // The move leaves `pending` empty, so the next round polls again.
        Event event = pending ? std::move(pending) : Event(xcb_poll_for_event(connection_));
        if (!event) {
            break;
        }
        const int type = eventType(event.get());
        if (type == XCB_MAPPING_NOTIFY) {
            if (reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get())->request ==
                XCB_MAPPING_KEYBOARD) {
                // The keycodes in use may now stand for other symbols. Changes of the modifier or
                // pointer mapping do not affect them and are skipped.
                regrabAll();
            }
            continue;
        }
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) {
            continue;
        }
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        if (type == XCB_KEY_RELEASE) {
            // Auto-repeat sends a release and a press of the same key with the same time while it stays
            // down: neither counts.
            pending.reset(xcb_poll_for_event(connection_));
            if (pending && eventType(pending.get()) == XCB_KEY_PRESS) {
                const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(pending.get());
                if (press->detail == key->detail && press->time == key->time) {
                    pending.reset();
                    continue;
                }
            }
        }
        handleKey(type == XCB_KEY_PRESS, key->detail, key->state);
    }
    // Polling returns null both for an empty queue and for a broken connection; only this check
    // tells them apart.
    if (connected() && xcb_connection_has_error(connection_) != 0) {
        logger_.error("Global keyboard shortcuts are off: the connection to the X display was lost");
        disconnect();
    }
}

void X11GlobalShortcutService::handleKey(bool press, std::uint8_t keycode, std::uint16_t state) {
    for (auto& [name, shortcut] : shortcuts_) {
        if (!shortcut.combination || std::find(shortcut.keycodes.begin(), shortcut.keycodes.end(), keycode) ==
                                         shortcut.keycodes.end()) {
            continue;
        }
        if (press) {
            // Assigned and not merely set: pressing the same key with other modifiers clears the
            // mark. The loop goes on because several shortcuts may share a key and differ in
            // modifiers.
            shortcut.pressed =
                (state & X11KeyCombination::significantModifiers) == shortcut.combination->modifiers;
            continue;
        }
        // The modifiers are not compared again on release, so letting go of Control before the
        // letter still triggers the shortcut.
        if (!shortcut.pressed) {
            continue;
        }
        shortcut.pressed = false;
        // Handler and name are copied because the handler may register or change shortcuts, which
        // could replace the stored function while it runs.
        const auto handler = shortcut.handler;
        const std::string shortcutName = name;
        if (handler) {
            try {
                handler();
            } catch (const std::exception& error) {
                logger_.error("Shortcut %s failed: %s", shortcutName, error.what());
            }
        }
        return;  // the handler may have changed the shortcuts
    }
}

void X11GlobalShortcutService::disconnect() {
    // Each notifier goes before the object whose descriptor it watches, so it is not left on a
    // closed descriptor. The steps accept what is already gone, so the destructor may repeat them
    // after a lost connection.
    watcherNotifier_.reset();
    watcher_.reset();
    events_.reset();
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
    }
}

}  // namespace zavrino::platform
