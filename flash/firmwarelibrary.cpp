/*
 * Loads a directory of update files as a whole. Each name ending in .ruf, in any case, is opened,
 * hashed, rewound and checked, and each refusal is kept as a problem. Two files for one model code
 * are also a problem. If any problem was found, no file is kept, so a library is taken whole or
 * not at all. ForRadio then picks a file by model code, and RefusalText and TableText format the
 * problems and the files for display.
 */
#include "firmwarelibrary.h"

#include "errortext.h"
#include "ruffile.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <memory>
#include <strings.h>

namespace {

constexpr char kExtension[] = ".ruf";
constexpr std::size_t kHashChunk = 64 * 1024;

bool IsUpdateFileName(const std::string& name) {
    // Here n is 4, because sizeof counts the terminating null; "A.RUF" passes, and ".ruf" alone
    // does not.
    const std::size_t n = sizeof kExtension - 1;
    // A name that is nothing but the extension is no update file of any model.
    return name.size() > n && strcasecmp(name.c_str() + name.size() - n, kExtension) == 0;
}

const char* ModelName(int code) {
    for (const RadioModel& row : kModelTable) {
        if (row.fileCode == code) return row.name;
    }
    return "no known model";
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string Sha256OfStream(std::FILE* file, std::string& error) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> chunk(kHashChunk);
    std::size_t got = 0;
    // Reading stops when fread returns 0; ferror then tells a read failure apart from the end of
    // the file.
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
        hash.addData(QByteArrayView(chunk.data(), static_cast<qsizetype>(got)));
    }
    if (std::ferror(file)) {
        error = ErrorText(errno);
        return {};
    }
    return hash.result().toHex().toStdString();
}

bool CFirmwareLibrary::Load(const std::string& dir) {
    m_dir = dir;
    m_files.clear();
    m_problems.clear();

    std::vector<std::string> names;
    {
        // The unique_ptr closes the directory on each return path.
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
        if (!d) {
            m_problems.push_back({"", "the library " + VisibleText(dir) + " cannot be read: " + ErrorText(errno)});
            return false;
        }
        // readdir returns null both at the end and on an error, so errno is cleared before it, and
        // only errno tells the two apart.
        errno = 0;
        while (const dirent* entry = ::readdir(d.get())) {
            if (IsUpdateFileName(entry->d_name)) names.emplace_back(entry->d_name);
        }
        if (errno != 0) {
            m_problems.push_back({"", "the library " + VisibleText(dir) + " cannot be read to its end: " +
                                          ErrorText(errno)});
            return false;
        }
    }
    // The same library reads the same way on every machine.
    std::sort(names.begin(), names.end());

    std::map<int, std::vector<std::string>> byModel;
    for (const std::string& name : names) {
        const std::string shown = VisibleText(name);
        LibraryFile file;
        file.name = name;
        // No slash is doubled; an empty dir leaves the bare name.
        file.path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
        std::string why;
        std::unique_ptr<std::FILE, FileCloser> in(OpenRufFile(file.path, why));
        if (!in) {
            m_problems.push_back({shown, "cannot be used: " + why});
            continue;
        }
        // The hash and the check read the same open file.
        file.sha256 = Sha256OfStream(in.get(), why);
        if (file.sha256.empty()) {
            m_problems.push_back({shown, "cannot be read: " + why});
            continue;
        }
        // The hash read the file to its end. Rewinding lets the check read the same open file from
        // its start.
        std::rewind(in.get());
        const RufCheckResult check = CheckRufStream(in.get(), file.path);
        file.modelCode = check.fileModelCode;
        file.size = check.size;
        if (!check.Sound()) {
            m_problems.push_back({shown, "refused by the file check:\n" + check.RefusalText()});
            continue;
        }
        if (file.modelCode <= 0) {
            m_problems.push_back({shown, "its name does not begin with a model code, so no radio would take it"});
            continue;
        }
        byModel[file.modelCode].push_back(shown);
        m_files.push_back(std::move(file));
    }
    // The map visits the model codes in ascending order, and each code held by two or more
    // accepted files adds one problem naming them all.
    for (const auto& [code, files] : byModel) {
        if (files.size() < 2) continue;
        std::string list;
        for (const std::string& f : files) list += (list.empty() ? "" : ", ") + f;
        m_problems.push_back({"", std::to_string(files.size()) + " files for model " + std::to_string(code) + " (" +
                                      ModelName(code) + "): " + list + "; a radio of that model would not know which "
                                      "to take"});
    }
    // The names counted here include files refused above, so this problem is added only when no
    // name ended in .ruf.
    if (names.empty()) m_problems.push_back({"", "the library " + VisibleText(dir) + " holds no *.ruf file"});
    // A stable sort keeps files of one code in name order.
    std::stable_sort(m_files.begin(), m_files.end(),
                     [](const LibraryFile& a, const LibraryFile& b) { return a.modelCode < b.modelCode; });
    if (!m_problems.empty()) m_files.clear();
    return m_problems.empty();
}

const LibraryFile* CFirmwareLibrary::ForRadio(const RadioModel* model, int reportedCode) const {
    // Returns the first file whose code equals the one FileCodeForRadio gives, or null when none
    // does.
    const int code = FileCodeForRadio(model, reportedCode);
    for (const LibraryFile& file : m_files) {
        if (file.modelCode == code) return &file;
    }
    return nullptr;
}

std::string CFirmwareLibrary::RefusalText() const {
    std::string text;
    for (const LibraryProblem& p : m_problems) {
        if (!text.empty()) text += '\n';
        std::string why = p.why;
        // Searching on from at + 3 steps past the inserted "\n  ", so the newline just indented is
        // not found again; "a\nb" becomes "a\n  b".
        for (std::size_t at = why.find('\n'); at != std::string::npos; at = why.find('\n', at + 3)) {
            why.replace(at, 1, "\n  ");
        }
        text += p.file.empty() ? why : p.file + ": " + why;
    }
    return text;
}

std::string CFirmwareLibrary::TableText() const {
    std::string text;
    for (const LibraryFile& file : m_files) {
        char code[16];
        std::snprintf(code, sizeof code, "%d", file.modelCode);
        std::string line = std::string(code) + " " + ModelName(file.modelCode);
        // Pads the code and model name to 20 characters, always leaving at least one space; "731
        // no known model" is 18 characters and gets two spaces.
        line.resize(std::max<std::size_t>(line.size() + 1, 20), ' ');
        text += line + VisibleText(file.name) + "  sha256 " + file.sha256 + "\n";
    }
    return text;
}
