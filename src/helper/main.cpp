#include "platform/Logger.hpp"

int main() {
    zavrino::platform::Logger log("com.quillmarsh.zavrino.lid-helper", "Power");
    log.notice("ZavrinoLidHelper started");
    return 0;
}
