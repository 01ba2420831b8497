// The settings-file functions. The file is kept as its raw text; a write changes only the bytes
// of the one value (or appends the missing key or section), so comments, unknown lines and the
// file's own line ends survive any number of writes.
#include "profile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A settings file larger than this is not a settings file; refuse it rather than load it.
constexpr off_t kMaxProfileFileBytes = 16 * 1024 * 1024;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Owns a descriptor so that no path out of a function leaks it.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }
    // Closes now and reports whether the close succeeded (a failed close may lose written data).
    bool Close() {
        int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

enum class ReadResult { Ok, Missing, Failed };

ReadResult ReadWholeFile(const char* path, std::string& out) {
    out.clear();
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxProfileFileBytes)
        return ReadResult::Failed;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadResult::Failed;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > static_cast<size_t>(kMaxProfileFileBytes)) return ReadResult::Failed;
    }
    return ReadResult::Ok;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// One line of the file: where its text starts and ends, and where its line end (LF or CR LF)
// ends, all as offsets into the file text.
struct Line {
    size_t begin;
    size_t textEnd;   // before the line end
    size_t end;       // after the line end
};

std::vector<Line> SplitLines(const std::string& text) {
    std::vector<Line> lines;
    size_t pos = text.compare(0, kUtf8Bom.size(), kUtf8Bom) == 0 ? kUtf8Bom.size() : 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        if (lf == std::string::npos) {
            lines.push_back({pos, text.size(), text.size()});
            break;
        }
        size_t textEnd = (lf > pos && text[lf - 1] == '\r') ? lf - 1 : lf;
        lines.push_back({pos, textEnd, lf + 1});
        pos = lf + 1;
    }
    return lines;
}

// The section name of a header line "[name]", or false when the line is not one.
bool SectionHeader(std::string_view line, std::string_view& name) {
    line = Trim(line);
    if (line.empty() || line.front() != '[') return false;
    size_t close = line.find(']');
    if (close == std::string_view::npos) return false;
    name = Trim(line.substr(1, close - 1));
    return true;
}

// A "key=value" line: the key, and the offset (within the line) where the value's text begins.
bool KeyLine(std::string_view line, std::string_view& key, size_t& valueOffset) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    key = Trim(line.substr(0, eq));
    size_t v = eq + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    valueOffset = v;
    return true;
}

std::string_view ValueOf(std::string_view line, size_t valueOffset) {
    std::string_view v = Trim(line.substr(valueOffset));
    // A value written in matching quotes reads without them.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

// Where a section and a key were found in the file.
struct Lookup {
    int sectionHeader = -1;    // line index of the section's first header
    int sectionLastKey = -1;   // its last key line (the header when it has none)
    int sectionEnd = -1;       // first line after the section
    int keyLine = -1;          // line index of the key within that section
    size_t valueOffset = 0;    // where the key's value begins within that line
};

// Reads and writes both look only at the first section of a name and the first key of a name
// in it, so that what a write changes is exactly what a later read returns.
Lookup Find(const std::string& text, const std::vector<Line>& lines, std::string_view section,
            std::string_view key, bool wantKey) {
    Lookup found;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line(text.data() + lines[i].begin, lines[i].textEnd - lines[i].begin);
        std::string_view name;
        if (SectionHeader(line, name)) {
            if (found.sectionHeader >= 0) {
                found.sectionEnd = static_cast<int>(i);
                return found;
            }
            if (SameName(name, section)) {
                found.sectionHeader = static_cast<int>(i);
                found.sectionLastKey = static_cast<int>(i);
            }
            continue;
        }
        if (found.sectionHeader < 0) continue;
        std::string_view k;
        size_t valueOffset = 0;
        if (!KeyLine(line, k, valueOffset)) continue;
        found.sectionLastKey = static_cast<int>(i);
        if (wantKey && found.keyLine < 0 && SameName(k, key)) {
            found.keyLine = static_cast<int>(i);
            found.valueOffset = valueOffset;
        }
    }
    if (found.sectionHeader >= 0) found.sectionEnd = static_cast<int>(lines.size());
    return found;
}

DWORD CopyOut(std::string_view value, char* out, DWORD size) {
    if (!out || size == 0) return 0;
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
    return static_cast<DWORD>(n);
}

// The line end used for lines that the write adds: the file's own, CR LF for a new file.
std::string LineEndOf(const std::string& text) {
    size_t lf = text.find('\n');
    if (lf == std::string::npos) return "\r\n";
    return (lf > 0 && text[lf - 1] == '\r') ? "\r\n" : "\n";
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The text that reads back as the value: one that a read would trim (blanks at either end) or
// take out of its quotes is written in double quotes, which the read takes off again.
std::string StoredValue(std::string_view value) {
    const bool blankEnd = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()));
    const bool quoted =
        value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
    if (!blankEnd && !quoted) return std::string(value);
    return "\"" + std::string(value) + "\"";
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces the file as a whole: the new text goes to a temporary file beside it, which then
// takes the file's place, so a failed write (a full disk, say) leaves the old file intact.
bool ReplaceFile(const char* path, const std::string& text, bool existed) {
    std::string target = path;
    if (existed) {
        // Write through a symbolic link instead of replacing the link by a plain file.
        char* real = ::realpath(path, nullptr);
        if (!real) return false;
        target = real;
        std::free(real);
        // A read-only settings file stays unchanged, as it would if written in place.
        if (::access(target.c_str(), W_OK) != 0) return false;
    }
    std::string tmp = target + ".XXXXXX";
    Fd fd(::mkstemp(tmp.data()));
    if (!fd.ok()) return false;
    struct stat st {};
    mode_t mode = 0666;
    if (existed && ::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    bool ok = ::fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), text) && ::fsync(fd.get()) == 0;
    ok = fd.Close() && ok;
    if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

}  // namespace

DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* out,
                              DWORD size, const char* path) {
    const char* fallback = defaultValue ? defaultValue : "";
    if (!section || !key || !path) return CopyOut(fallback, out, size);
    std::string text;
    if (ReadWholeFile(path, text) != ReadResult::Ok) return CopyOut(fallback, out, size);
    std::vector<Line> lines = SplitLines(text);
    Lookup found = Find(text, lines, Trim(section), Trim(key), true);
    if (found.keyLine < 0) return CopyOut(fallback, out, size);
    const Line& line = lines[static_cast<size_t>(found.keyLine)];
    std::string_view lineText(text.data() + line.begin, line.textEnd - line.begin);
    return CopyOut(ValueOf(lineText, found.valueOffset), out, size);
}

// A null value removes the key, a null key the whole section, as callers of these functions
// have always been able to rely on.
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path) {
    if (!section || !path || !*path) return FALSE;
    std::string_view sec = Trim(section);
    // Names and values that could not be read back as written are refused rather than
    // written: a line break would inject lines, a ']' would end the header early, an '='
    // would end the key early.
    if (sec.empty() || HasLineBreak(sec) || sec.find(']') != std::string_view::npos) return FALSE;
    std::string_view keyName;
    if (key) {
        keyName = Trim(key);
        if (keyName.empty() || HasLineBreak(keyName) || keyName.find('=') != std::string_view::npos ||
            keyName.front() == '[')
            return FALSE;
    }
    if (value && HasLineBreak(value)) return FALSE;
    const std::string stored = value ? StoredValue(value) : std::string();

    std::string text;
    ReadResult read = ReadWholeFile(path, text);
    if (read == ReadResult::Failed) return FALSE;
    bool existed = read == ReadResult::Ok;
    std::vector<Line> lines = SplitLines(text);
    Lookup found = Find(text, lines, sec, keyName, key != nullptr);
    const std::string eol = LineEndOf(text);
    std::string updated;

    if (!key) {
        if (found.sectionHeader < 0) return TRUE;   // nothing to remove
        const Line& first = lines[static_cast<size_t>(found.sectionHeader)];
        size_t endOffset = static_cast<size_t>(found.sectionEnd) < lines.size()
                               ? lines[static_cast<size_t>(found.sectionEnd)].begin
                               : text.size();
        updated = text.substr(0, first.begin) + text.substr(endOffset);
    } else if (!value) {
        if (found.keyLine < 0) return TRUE;
        const Line& line = lines[static_cast<size_t>(found.keyLine)];
        updated = text.substr(0, line.begin) + text.substr(line.end);
    } else if (found.keyLine >= 0) {
        const Line& line = lines[static_cast<size_t>(found.keyLine)];
        size_t valueBegin = line.begin + found.valueOffset;
        if (std::string_view(text).substr(valueBegin, line.textEnd - valueBegin) == stored) return TRUE;
        updated = text.substr(0, valueBegin) + stored + text.substr(line.textEnd);
    } else if (found.sectionHeader >= 0) {
        // After the section's last key, so that blank lines and comments before the next
        // section stay with that section.
        const Line& last = lines[static_cast<size_t>(found.sectionLastKey)];
        std::string insert;
        if (last.end == last.textEnd) insert += eol;   // the file's last line had no line end
        insert += std::string(keyName) + "=" + stored + eol;
        updated = text.substr(0, last.end) + insert + text.substr(last.end);
    } else {
        updated = text;
        if (!updated.empty() && updated.back() != '\n') updated += eol;
        updated += "[" + std::string(sec) + "]" + eol + std::string(keyName) + "=" + stored + eol;
    }
    return ReplaceFile(path, updated, existed) ? TRUE : FALSE;
}
