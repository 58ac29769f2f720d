/*
 * Fetches the root window of a display's first screen over XCB and writes it as a PNG through Qt.
 * Connection, depth, reply and data length are checked in turn before a pixel is read, and a
 * failed check gives false. The connection closes itself; the reply is freed by hand.
 */
#include "ScreenCapture.hpp"

#include <xcb/xcb.h>

#include <QImage>
#include <cstdlib>
#include <memory>

namespace zavrino::testing {

bool saveScreenshot(const std::string& display, const std::filesystem::path& file) {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
    // xcb_connect reports failure through an error state, not a null pointer.
    if (xcb_connection_has_error(connection.get()) != 0) {
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
    if (screen == nullptr || screen->root_depth != 24) {
        return false;  // the virtual displays of these tests are 24 bits deep:
                       // 32-bit pixels, XRGB
    }
    auto* reply =
        xcb_get_image_reply(connection.get(),
                            xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                          screen->width_in_pixels, screen->height_in_pixels, ~0u),
                            nullptr);
    if (reply == nullptr) {
        return false;
    }
    const int width = screen->width_in_pixels;
    const int height = screen->height_in_pixels;
    bool saved = false;
    // Four bytes a pixel: a 1280x800 screen needs 4096000 bytes, or QImage would read past the
    // reply.
    if (xcb_get_image_data_length(reply) >= width * height * 4) {
        const QImage image(xcb_get_image_data(reply), width, height, width * 4, QImage::Format_RGB32);
        std::filesystem::create_directories(file.parent_path());
        // The QImage only borrows the reply's buffer, so saving has to finish before the free
        // below.
        saved = image.copy().save(QString::fromStdString(file.string()), "PNG");
    }
    std::free(reply);
    return saved;
}

}  // namespace zavrino::testing
