#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>

// The alerts and the executor need an application object. The tests never need a real display, also
// when the test list is read without the suite's environment. The texts they compare are written in
// the C locale's styles ("20%", "14:45"), whatever locale the person running them has; a test that
// wants another sets it.
int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("LC_ALL", "C.UTF-8");
    QApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
