#include "platform/Logger.hpp"

int main() {
    zavrino::platform::Logger log("com.quillmarsh.zavrino", "Session");
    log.notice("Zavrino started");
    return 0;
}
