// Faults the fuzz target found in the settings file, as plain tests, and the inputs that found
// them (regressions/), replayed with the fuzz check together with the target's seeds.
#include "checks.h"
#include "profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A scratch directory that is also the current one, as the fuzz check works in it.
class ProfileFindings : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/profile_fuzz_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
        m_previous = fs::current_path();
        fs::current_path(m_dir);
        m_path = m_dir + "/update.ini";
    }
    void TearDown() override {
        fs::current_path(m_previous);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::string Contents() const {
        std::ifstream f(m_path, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string Read() const {
        char buf[64];
        GetPrivateProfileString("INTERFACE", "COMPORT", "COM1", buf, sizeof buf, m_path.c_str());
        return buf;
    }

    std::string m_dir;
    std::string m_path;
    fs::path m_previous;
};

// A value that a read would trim or take out of its quotes is written so that it reads back as
// it was written; every other value is written as it stands.
TEST_F(ProfileFindings, EveryValueReadsBackAsWritten) {
    const std::pair<std::string, std::string> kCases[] = {
        {"0\t", "COMPORT=\"0\t\""},
        {" COM1", "COMPORT=\" COM1\""},
        {"COM1 ", "COMPORT=\"COM1 \""},
        {" ", "COMPORT=\" \""},
        {"\"COM2\"", "COMPORT=\"\"COM2\"\""},
        {"'x'", "COMPORT=\"'x'\""},
        {"\"", "COMPORT=\""},
        {"a\"b", "COMPORT=a\"b"},
        {"COM3", "COMPORT=COM3"},
        {"", "COMPORT="},
    };
    for (const auto& [value, line] : kCases) {
        SCOPED_TRACE("value [" + value + "]");
        for (const char* before :
             {"", "[INTERFACE]\r\nCOMPORT=COM9\r\n", "[INTERFACE]\r\nSTOP ON ERRORS=0\r\n"}) {
            std::ofstream(m_path, std::ios::binary | std::ios::trunc) << before;
            ASSERT_TRUE(WritePrivateProfileString("INTERFACE", "COMPORT", value.c_str(), m_path.c_str()));
            EXPECT_EQ(Read(), value);
            EXPECT_NE(Contents().find(line + "\r\n"), std::string::npos) << Contents();
            // Writing it again leaves the file as it is.
            const std::string once = Contents();
            ASSERT_TRUE(WritePrivateProfileString("INTERFACE", "COMPORT", value.c_str(), m_path.c_str()));
            EXPECT_EQ(Contents(), once);
        }
    }
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST_F(ProfileFindings, FuzzInputsKeepEveryRule) {
    const std::vector<std::string> found = FilesIn(PROFILE_REGRESSIONS_DIR);
    ASSERT_FALSE(found.empty());
    std::vector<std::string> inputs = FilesIn(std::string(FUZZ_CORPUS_DIR) + "/profile_fuzzer");
    inputs.insert(inputs.end(), found.begin(), found.end());
    for (const std::string& input : inputs) {
        std::ifstream f(input, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(
            fuzzcheck::CheckProfileInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            "")
            << input;
    }
}

} // namespace
