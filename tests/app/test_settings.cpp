// update.ini: where it is, what is read from it and what is written to it.
#include "framefixture.h"
#include "settingsfile.h"
#include "serialport.h"
#include "setupdlg.h"

#include <QDir>
#include <QComboBox>
#include <QLabel>

#include <functional>

#include "testsupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The directory and "update.ini" are joined by exactly one slash, so the root gives "/update.ini"
// and a trailing slash is not doubled. The 1001-character directory checks that the result is not
// cut short.
TEST(SettingsPath, OneSeparatorBetweenDirectoryAndFileNoneAfterTheRoot) {
    EXPECT_EQ(SettingsPathIn("/"), "/update.ini");
    EXPECT_EQ(SettingsPathIn("/home/tech"), "/home/tech/update.ini");
    EXPECT_EQ(SettingsPathIn("/home/tech/"), "/home/tech/update.ini");
    std::string deep = "/" + std::string(1000, 'd');
    EXPECT_EQ(SettingsPathIn(deep), deep + "/update.ini");
}

// The path is taken from the working directory at each call, not remembered. Once the inner
// TempCwd is gone, the test expects the first directory again.
TEST(SettingsPath, FollowsTheWorkingDirectoryOfTheMoment) {
    TempCwd first;
    EXPECT_EQ(SettingsPath(), first.File("update.ini"));
    {
        TempCwd second;
        EXPECT_EQ(SettingsPath(), second.File("update.ini"));
    }
    EXPECT_EQ(SettingsPath(), first.File("update.ini"));
}

// A window that is never shown: creating it reads the settings of the working directory.
class SettingsTest : public ::testing::Test {
protected:
    // Create is the step that reads update.ini, so a test must write the file before calling this.
    // Destroying the returned frame is what writes the settings back, as the tests below rely on.
    std::unique_ptr<TestFrame> NewFrame() {
        auto f = std::make_unique<TestFrame>(port);
        EXPECT_TRUE(f->Create());
        return f;
    }
    std::string Ini() const { return cwd.File("update.ini"); }

    TempCwd cwd;
    CSerialWndEx port;
};

// Each case starts from its own file contents. A missing file, section or key yields the default
// COM1, but an empty value is kept as the empty string. Section and key names match regardless of
// case ("[interface]", "comport"), and lines ending in LF alone are read as well as CRLF.
TEST_F(SettingsTest, PortReadAtCreation) {
    struct Case {
        const char* name;
        const char* file;   // null: no file
        std::string port;
    };
    const Case cases[] = {
        {"MissingFile", nullptr, "COM1"},
        {"NoSection", "[OTHER]\r\nCOMPORT=COM4\r\n", "COM1"},
        {"NoKey", "[INTERFACE]\r\nSTOP ON ERRORS=1\r\n", "COM1"},
        {"Value", "[INTERFACE]\r\nCOMPORT=COM7\r\n", "COM7"},
        {"EmptyValue", "[INTERFACE]\r\nCOMPORT=\r\n", ""},
        {"DevicePath", "[interface]\ncomport=/dev/ttyUSB0\n", "/dev/ttyUSB0"},
        {"ByIdPathWhole", "[INTERFACE]\r\nCOMPORT=/dev/serial/by-id/usb-Quenford_Gantry_Programming_Cable-if00\r\n",
         "/dev/serial/by-id/usb-Quenford_Gantry_Programming_Cable-if00"},
        {"LongestPathWhole", nullptr, ""},   // filled below
    };
    // A path as long as the system allows.
    const std::string longest = "/dev/serial/by-id/" + std::string(SETTINGS_PORT_BUFFER - 1 - 18, 'p');
    // 18 is the length of "/dev/serial/by-id/", and 1 more is kept for the terminator. The whole
    // port name is therefore SETTINGS_PORT_BUFFER - 1 characters.
    const std::string longestFile = "[INTERFACE]\r\nCOMPORT=" + longest + "\r\n";
    for (const auto& c : cases) {
        // This clears the previous case's file, so the MissingFile case really has none.
        std::remove(Ini().c_str());
        // The longest contents are built at run time and cannot sit in the const table, so this
        // case is recognised by name.
        const bool isLongest = std::string(c.name) == "LongestPathWhole";
        if (isLongest) WriteFile(Ini(), longestFile);
        else if (c.file) WriteFile(Ini(), c.file);
        auto f = NewFrame();
        EXPECT_EQ(f->State().portName, isLongest ? longest : c.port) << c.name;
        // Whatever the file holds, ignoreReplies starts at 0 after creation.
        EXPECT_EQ(f->State().ignoreReplies, 0) << c.name << ": STOP ON ERRORS is never read";
    }
}

TEST(PortSetting, TheDefaultPortComesWithTheReason) {
    TempCwd cwd;
    const std::string ini = cwd.File("update.ini");
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reasonPart;   // null: read from the file
    };
    // The Garbled bytes contain a NUL, so their length of 21 is given explicitly rather than
    // stopping at the NUL.
    const Case cases[] = {
        {"NoFile", [] {}, "no update.ini in "},
        {"NoKey", [&] { WriteFile(ini, "[INTERFACE]\r\nSTOP ON ERRORS=0\r\n"); }, "no COMPORT in section [INTERFACE]"},
        {"Garbled", [&] { WriteFile(ini, std::string("\x01\xff[INTER\0FACE\nCOMPORT", 21)); }, "no COMPORT"},
        {"Directory", [&] { ASSERT_TRUE(QDir().mkdir(QString::fromStdString(ini))); }, "is a directory"},
        {"Named", [&] { WriteFile(ini, "[INTERFACE]\r\nCOMPORT=COM1\r\n"); }, nullptr},
    };
    for (const auto& c : cases) {
        // An earlier case may have left a directory or a plain file at this path. Each removal
        // handles one kind, so both are needed before the next case.
        QDir(QString::fromStdString(ini)).removeRecursively();
        std::remove(ini.c_str());
        c.make();
        const PortSetting setting = ReadPortSetting(ini);
        EXPECT_EQ(setting.port, "COM1") << c.name;
        const std::string note = PortFallbackNote(setting, "/dev/ttyS0");
        if (!c.reasonPart) {
            EXPECT_EQ(setting.fallbackReason, "") << c.name;
            EXPECT_EQ(note, "") << c.name;
            continue;
        }
        // Only part of the reason is compared, since the full text can contain the working
        // directory.
        EXPECT_NE(setting.fallbackReason.find(c.reasonPart), std::string::npos) << c.name << ": " << setting.fallbackReason;
        // rfind with position 0 returning 0 is a starts-with test on the note's prefix.
        EXPECT_EQ(note.rfind("Using COM1 (/dev/ttyS0): ", 0), 0u) << c.name << ": " << note;
    }
}

// With no file present, destruction writes the section, COMPORT and STOP ON ERRORS in that order,
// with CRLF endings. An ignoreReplies value set after creation is what lands in the file.
TEST_F(SettingsTest, DestroyingTheWindowCreatesTheFile) {
    for (int ignore : {0, 1}) {
        std::remove(Ini().c_str());
        {
            auto f = NewFrame();
            f->State().ignoreReplies = ignore;
        }
        EXPECT_EQ(ReadFile(Ini()), "[INTERFACE]\r\nCOMPORT=COM1\r\nSTOP ON ERRORS=" + std::to_string(ignore) + "\r\n");
    }
}

// Only the two values inside [Interface] change. Comments, blank lines, the COMPORT under [OTHER],
// the spaces around "=", Baud and the LF-only last line must all survive unchanged.
TEST_F(SettingsTest, WritingKeepsEveryOtherLineByteForByte) {
    const std::string before =
        "; settings of the flash update utility\r\n"
        "[OTHER]\r\n"
        "COMPORT=COM9\r\n"
        "\r\n"
        "[Interface]\r\n"
        "COMPORT = COM2\r\n"
        "Baud=57600\r\n"
        "STOP ON ERRORS=0\r\n"
        "; trailing comment\n";
    WriteFile(Ini(), before);
    {
        auto f = NewFrame();
        EXPECT_EQ(f->State().portName, "COM2");
        f->State().portName = "/dev/ttyUSB1";
        f->State().ignoreReplies = 1;
    }
    std::string expected = before;
    // The first "COM2" is the one in [Interface], because the [OTHER] line holds COM9. 16 is the
    // length of "STOP ON ERRORS=0".
    expected.replace(expected.find("COM2"), 4, "/dev/ttyUSB1");
    expected.replace(expected.find("STOP ON ERRORS=0"), 16, "STOP ON ERRORS=1");
    EXPECT_EQ(ReadFile(Ini()), expected);
}

// The path is resolved at destruction, not at creation. After moving to a new directory the file
// appears there, and the first directory gets none.
TEST_F(SettingsTest, WrittenWhereTheWorkingDirectoryIsAtExit) {
    auto f = NewFrame();
    f->State().portName = "COM5";
    TempCwd later;
    f.reset();
    EXPECT_EQ(ReadFile(later.File("update.ini")), "[INTERFACE]\r\nCOMPORT=COM5\r\nSTOP ON ERRORS=0\r\n");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(Ini())));
}

TEST_F(SettingsTest, AWorkingDirectoryLongerThanAnyFixedBuffer) {
    std::string deep = cwd.Path();
    QDir dir(QString::fromStdString(deep));
    // Each step adds a 61-character component of 60 'n's plus a slash, keeping every name short
    // while the whole path grows past 700 characters.
    while (deep.size() < 700) {
        ASSERT_TRUE(dir.mkdir(QString(60, 'n')));
        ASSERT_TRUE(dir.cd(QString(60, 'n')));
        deep = dir.path().toStdString();
    }
    ASSERT_EQ(chdir(deep.c_str()), 0);
    WriteFile(deep + "/update.ini", "[INTERFACE]\r\nCOMPORT=COM12\r\n");
    {
        auto f = NewFrame();
        EXPECT_EQ(f->State().portName, "COM12");
        f->State().portName = "COM13";
        // An explicit write returns true on success. Destruction then writes the same contents
        // again.
        EXPECT_TRUE(f->WriteSettings());
    }
    EXPECT_EQ(ReadFile(deep + "/update.ini"), "[INTERFACE]\r\nCOMPORT=COM13\r\nSTOP ON ERRORS=0\r\n");
}

// The frame still falls back to COM1 when update.ini is a directory, and WriteSettings returns
// false.
TEST_F(SettingsTest, AFailedWriteIsReported) {
    // A directory where the file should be: it can be neither read nor replaced.
    ASSERT_TRUE(QDir(QString::fromStdString(cwd.Path())).mkdir("update.ini"));
    auto f = NewFrame();
    EXPECT_EQ(f->State().portName, "COM1");
    EXPECT_FALSE(f->WriteSettings());
}

TEST_F(SettingsTest, ABuiltInByIdNameChosenInSetupIsStoredAndReadBackWhole) {
    const std::string byId = "/dev/serial/by-id/usb-Quenford_Gantry_Programming_Cable_A9K-if00-port0";
    // The assertion pins the name at 70 characters, so an edit to the literal is noticed.
    ASSERT_EQ(byId.size(), 70u);
    CSetupDlg::SetDeviceLister([&] {
        SerialDeviceInfo d;
        d.device = "/dev/ttyUSB0";
        d.byId = byId;
        d.product = "Programming Cable";
        return std::vector<SerialDeviceInfo>{d};
    });
    {
        auto f = NewFrame();
        ModalScript script;
        // The step runs on the dialog that OnCommand opens, choosing the last entry, which is the
        // by-id device.
        script.Then([](QWidget* w) {
            auto* combo = w->findChild<QComboBox*>();
            ASSERT_NE(combo, nullptr);
            combo->setCurrentIndex(combo->count() - 1);
            ClickButton(w, "OK");
        });
        f->OnCommand(ID_SETTINGS_SETUP);
        EXPECT_EQ(f->State().portName, byId);
    }
    CSetupDlg::SetDeviceLister([] { return std::vector<SerialDeviceInfo>{}; });
    EXPECT_NE(ReadFile(Ini()).find("COMPORT=" + byId + "\r\n"), std::string::npos);
    // The next start reads it whole, and writes it back whole.
    {
        auto f = NewFrame();
        EXPECT_EQ(f->State().portName, byId);
        // A port named in the file carries no fallback note.
        EXPECT_EQ(f->State().portNote, "");
    }
    EXPECT_NE(ReadFile(Ini()).find("COMPORT=" + byId + "\r\n"), std::string::npos);
}

TEST_F(SettingsTest, ThePortIsShownFromTheStartAndAFallbackIsExplainedThereUntilChosen) {
    // The port pane's tooltip has the form "Port COMn (device)", where the device comes from
    // DeviceForName.
    const std::string com1 = "Port COM1 (" + CSerialPort::DeviceForName("COM1") + ")";
    {
        // No update.ini: the port taken and why, before any file is picked.
        auto f = NewFrame();
        EXPECT_EQ(f->PortPaneLabel()->toolTip().toStdString(), com1);
        EXPECT_EQ(f->StatusPaneText(0).toStdString(), f->State().portNote);
        EXPECT_NE(f->StatusPaneText(0).indexOf("no update.ini in"), -1) << f->StatusPaneText(0).toStdString();
        EXPECT_EQ(f->StatusPaneLabel(0)->toolTip(), f->StatusPaneText(0));
        // The radio's panes, empty before a run, lend it their room: the hint's words are read
        // in the pane, not only in its tooltip.
        f->show();
        // The pane has no width until the window is shown and laid out. Events are pumped until it
        // does, and only then is the text it actually shows checked.
        ASSERT_TRUE(testsupport::PumpUntil([&] { return f->StatusPaneLabel(0)->width() > 0; }));
        EXPECT_NE(f->StatusPaneLabel(0)->ShownText().indexOf("no update.ini in"), -1)
            << f->StatusPaneLabel(0)->ShownText().toStdString() << " in " << f->StatusPaneLabel(0)->width() << " px";
        // Choosing in Setup ends the explanation; the pane shows the port chosen.
        ModalScript script;
        script.Then([](QWidget* w) {
            auto* combo = w->findChild<QComboBox*>();
            ASSERT_NE(combo, nullptr);
            combo->setCurrentIndex(2);
            ClickButton(w, "OK");
        });
        f->OnCommand(ID_SETTINGS_SETUP);
        // After a choice, pane 0 holds a single space rather than an empty string.
        EXPECT_EQ(f->StatusPaneText(0), " ");
        EXPECT_EQ(f->PortPaneLabel()->toolTip().toStdString(),
                  "Port COM3 (" + CSerialPort::DeviceForName("COM3") + ")");
    }
    // The settings name the port: it is shown, and pane 0 holds its single space.
    auto f = NewFrame();
    EXPECT_EQ(f->StatusPaneText(0), " ");
    EXPECT_EQ(f->PortPaneLabel()->toolTip().toStdString(), "Port COM3 (" + CSerialPort::DeviceForName("COM3") + ")");
}

TEST_F(SettingsTest, AFallbackIsExplainedUntilThePortIsChosen) {
    auto f = NewFrame();
    EXPECT_EQ(f->State().portName, "COM1");
    EXPECT_NE(f->State().portNote.find("no update.ini in"), std::string::npos) << f->State().portNote;
    ModalScript script;
    // Pressing OK without changing the selection still counts as choosing and clears the note,
    // even though the port stays COM1.
    script.Then([](QWidget* w) { ClickButton(w, "OK"); });
    f->OnCommand(ID_SETTINGS_SETUP);
    EXPECT_EQ(f->State().portNote, "");
}

}  // namespace
