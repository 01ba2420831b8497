// Test main for the application shell: a QApplication, on the offscreen platform unless another
// one is asked for, so that the tests (and their discovery during the build) need no display.
#include "setupdlg.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The toolkit's remembered state (the file dialog's last directory) lives in the user's
    // configuration: give the tests one of their own, so that no earlier session shows through.
    QTemporaryDir config;
    if (config.isValid()) qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // No test sees the machine's own serial devices: Setup lists none unless a test gives some.
    CSetupDlg::SetDeviceLister([] { return std::vector<SerialDeviceInfo>{}; });
    return RUN_ALL_TESTS();
}
