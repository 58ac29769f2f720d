#include "helper/HelperMain.hpp"

int main() {
    zavrino::helperMain();
}
