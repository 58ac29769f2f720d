/*
 * Hands the whole run to `helperMain`, whose result becomes the exit status.
 */
#include "helper/HelperMain.hpp"

int main() {
    return zavrino::helperMain();
}
