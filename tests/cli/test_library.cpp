// A firmware library (--library DIR): checked before any radio is touched, each radio takes the
// file of the model it reports, and a radio of a model without one is left as it was.
#include "clifixture.h"
#include "firmware.h"
#include "radiosim.h"
#include "station.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using namespace clitest;

std::string Sha256Of(const std::string& path) {
    return QCryptographicHash::hash(QByteArray::fromStdString(ReadAll(path)), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

QJsonObject JsonOf(const std::string& text) { return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object(); }

// A library of one file per model, and radios whose flash is kept in image files.
class Library : public TempDirTest {
public:   // the cases of a table make their libraries through it
    Library() : TempDirTest("flash-library") {}
    void SetUp() override {
        TempDirTest::SetUp();
        FreshLibrary("lib");
        m_env = QProcessEnvironment::systemEnvironment();
        // A radio that never answers fails after a tenth of the time-out.
        m_env.insert("FLASH_UPDATE_TEST_TIMER_PERCENT", "10");
    }

    // A library of a Heron, a Tern and a Kestrel file in a new directory of the test's.
    void FreshLibrary(const std::string& name) {
        m_lib = m_dir + "/" + name;
        ASSERT_TRUE(fs::create_directory(m_lib));
        AddFile("731_heron.ruf", 731, 1);
        AddFile("764_tern.ruf", 764, 2);
        AddFile("720_kestrel.ruf", 720, 3);
    }

    void AddFile(const std::string& name, int modelCode, std::uint32_t seed, long corruptRecord = -1) {
        sim::FirmwareSpec spec;
        spec.seed = seed;
        spec.size = 2048;
        spec.modelCode = modelCode;
        spec.corruptRecord = corruptRecord;
        m_firmware[name] = sim::GenerateFirmware(spec);
        ASSERT_TRUE(sim::WriteTextFile(m_lib + "/" + name, m_firmware[name].text, nullptr));
    }

    // A radio started with radio-sim's log of every frame it receives.
    SimRadio& AddRadio(const std::string& name, QStringList args) {
        auto& radio = m_radios[name];
        radio = std::make_unique<SimRadio>();
        radio->Start(args << "-v", m_dir + "/" + name + ".img");
        return *radio;
    }
    // Stops the radio; its flash, and whether anything reached it at all.
    std::vector<std::uint8_t> StopRadio(const std::string& name, bool& received) {
        SimRadio& radio = *m_radios[name];
        std::vector<std::uint8_t> flash = radio.Stop();
        received = radio.process.readAllStandardError().contains("<-");
        if (flash.empty()) flash.assign(sim::kFlashBytes, sim::kErasedByte);
        return flash;
    }

    std::string m_lib;
    std::map<std::string, sim::Firmware> m_firmware;
    std::map<std::string, std::unique_ptr<SimRadio>> m_radios;
    QProcessEnvironment m_env;
};

TEST_F(Library, CheckShowsWhichFileEachModelTakes) {
    const CliResult r = RunCli({"check", "--library", Q(m_lib)}, m_dir);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& [model, name] : std::map<std::string, std::string>{
             {"720 Kestrel", "720_kestrel.ruf"}, {"731 Heron", "731_heron.ruf"}, {"764 Tern", "764_tern.ruf"}}) {
        const auto at = r.out.find(model);
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string row = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(row.find(name), std::string::npos) << row;
        EXPECT_NE(row.find(Sha256Of(m_lib + "/" + name)), std::string::npos) << row;
    }
}

// Every library that would leave a radio without a sure file: refused by check, by a run and by a
// station, before any radio hears a byte.
TEST_F(Library, ARefusedLibraryTouchesNoRadio) {
    struct Case {
        const char* name;
        void (*make)(Library&);
        const char* says;
    };
    const Case cases[] = {
        {"two files for one model", [](Library& l) { l.AddFile("731_heron_old.ruf", 731, 4); },
         "2 files for model 731 (Heron): 731_heron.ruf, 731_heron_old.ruf"},
        {"a refused file", [](Library& l) { l.AddFile("753_mistral.ruf", 753, 5, 3); }, "753_mistral.ruf: refused"},
        {"no file", [](Library& l) {
             for (const auto& entry : fs::directory_iterator(l.m_lib)) fs::remove(entry.path());
         },
         "holds no *.ruf file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshLibrary("refused" + std::to_string(++n));
        c.make(*this);
        const CliResult check = RunCli({"check", "--library", Q(m_lib)}, m_dir);
        EXPECT_EQ(check.exitCode, 2);
        EXPECT_NE(check.out.find(c.says), std::string::npos) << check.out;

        SimRadio& radio = AddRadio("heron", {"--model", "heron"});
        const CliResult run = RunCli({"update", "--library", Q(m_lib), "--port", Q(radio.pty)}, m_dir, m_env);
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        const std::string stationDir = m_lib + "-station";
        const CliResult station =
            RunCli({"station", "update", "--library", Q(m_lib), "--port", Q(radio.pty), "--dir", Q(stationDir)}, m_dir,
                   m_env);
        EXPECT_EQ(station.exitCode, 2) << station.out << station.err;
        EXPECT_NE(station.err.find(c.says), std::string::npos) << station.err;
        EXPECT_FALSE(fs::exists(stationDir)) << "nothing made on disk for a station that takes no radio";
        bool received = true;
        StopRadio("heron", received);
        EXPECT_FALSE(received) << "a byte reached the radio";
    }
}

// A single run: the radio's own model picks the file, named with its hash in the transcript, the
// report and the log line; a radio of a model without a file is refused with its flash as it was.
TEST_F(Library, EachRunTakesTheFileOfTheModelTheRadioReports) {
    struct Case {
        const char* name;
        QStringList sim;
        int exitCode;
        const char* file;   // taken; null: none
        const char* says;   // in the transcript
    };
    const Case cases[] = {
        {"tern", {"--model", "tern"}, 0, "764_tern.ruf", "is a Tern (model 764); taking 764_tern.ruf"},
        {"kestrel", {"--model", "kestrel"}, 0, "720_kestrel.ruf", "taking 720_kestrel.ruf"},
        {"qs742", {"--model", "qs742"}, 4, nullptr, "is a QS-742 (model 742); the library"},
        {"unknown", {"--model", "heron", "--report-code", "999"}, 4, nullptr, "reports model 999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimRadio& radio = AddRadio(c.name, c.sim);
        const std::string report = m_dir + "/" + c.name + ".json";
        const std::string log = m_dir + "/" + c.name + ".jsonl";
        const CliResult r = RunCli({"update", "--library", Q(m_lib), "--port", Q(radio.pty), "--report", Q(report),
                                    "--log", Q(log)},
                                   m_dir, m_env);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        const QJsonObject json = JsonOf(ReadAll(report));
        const QJsonObject line = JsonOf(ReadAll(log));
        bool received = false;
        const std::vector<std::uint8_t> flash = StopRadio(c.name, received);
        for (const QJsonObject& record : {json, line}) {
            const QJsonObject library = record["library"].toObject();
            EXPECT_EQ(library["dir"].toString().toStdString(), m_lib);
            EXPECT_EQ(library["file"].toString().toStdString(), c.file ? c.file : "");
        }
        if (c.file) {
            const std::string sha = Sha256Of(m_lib + "/" + c.file);
            EXPECT_NE(r.out.find(sha), std::string::npos);
            EXPECT_EQ(json["library"].toObject()["sha256"].toString().toStdString(), sha);
            EXPECT_EQ(flash, sim::ExpectedFlash(m_firmware[c.file]));
        } else {
            EXPECT_NE(r.out.find(m_lib), std::string::npos) << "the message names the library";
            EXPECT_NE(r.err.find("Nothing was written to the radio"), std::string::npos) << r.err;
            EXPECT_EQ(json["radio"].toObject()["state"].toString().toStdString(), "untouched");
            EXPECT_EQ(flash, std::vector<std::uint8_t>(sim::kFlashBytes, sim::kErasedByte));
        }
    }
}

TEST_F(Library, FileAndLibraryTogetherOrNeitherIsAUsageError) {
    for (const QStringList& args : {QStringList{"update"}, QStringList{"update", "x.ruf", "--library", Q(m_lib)},
                                    QStringList{"station", "verify", "--port", "p"}, QStringList{"check"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        EXPECT_EQ(RunCli(args, m_dir).exitCode, 2);
    }
}

// A bench of mixed radios through one station: each holds its own model's image, the one whose
// model the library lacks is untouched, and the log and the summary name each file.
TEST_F(Library, OneStationUpdatesMixedRadiosFromTheLibrary) {
    struct Case {
        const char* name;
        QStringList sim;
        const char* file;   // null: none
    };
    const Case cases[] = {
        {"heron", {"--model", "heron"}, "731_heron.ruf"},
        {"tern", {"--model", "tern"}, "764_tern.ruf"},
        {"kestrel", {"--model", "kestrel"}, "720_kestrel.ruf"},
        {"unknown", {"--model", "heron", "--report-code", "999"}, nullptr},
    };
    QStringList args{"station", "update", "--library", Q(m_lib), "--dir", Q(m_dir + "/station")};
    for (const Case& c : cases) args << "--port" << Q(AddRadio(c.name, c.sim).pty);
    const CliResult r = RunCli(args, m_dir, m_env);
    EXPECT_EQ(r.exitCode, 6) << r.out << r.err;

    std::map<std::string, QJsonObject> byPort;
    std::istringstream log(ReadAll(m_dir + "/station/station.jsonl"));
    for (std::string line; std::getline(log, line);) {
        const QJsonObject entry = JsonOf(line);
        byPort[entry["port"].toString().toStdString()] = entry;
    }
    ASSERT_EQ(byPort.size(), std::size(cases)) << r.out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pty = m_radios[c.name]->pty;
        const QJsonObject library = byPort[pty]["library"].toObject();
        const auto at = r.out.find("\n" + SafePortName(pty) + " ", r.out.find("Summary ("));
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string row = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
        bool received = false;
        const std::vector<std::uint8_t> flash = StopRadio(c.name, received);
        if (c.file) {
            EXPECT_EQ(byPort[pty]["exitCode"].toInt(-1), 0);
            EXPECT_EQ(library["file"].toString().toStdString(), c.file);
            EXPECT_EQ(library["sha256"].toString().toStdString(), Sha256Of(m_lib + "/" + c.file));
            EXPECT_NE(row.find(c.file), std::string::npos) << row;
            EXPECT_EQ(flash, sim::ExpectedFlash(m_firmware[c.file]));
        } else {
            EXPECT_EQ(byPort[pty]["exitCode"].toInt(-1), 4);
            EXPECT_FALSE(library.contains("file"));
            EXPECT_NE(row.find("no file for model 999"), std::string::npos) << row;
            EXPECT_EQ(flash, std::vector<std::uint8_t>(sim::kFlashBytes, sim::kErasedByte));
        }
    }
}

}  // namespace
