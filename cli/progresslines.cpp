/*
 * Builds and reads the three kinds of lines a station run writes on stderr, so the writer and the
 * reader share one set of prefixes. The writers add the line end themselves. ReadProgressLine
 * expects a line with its end already removed. It tries each prefix in turn and fills only the
 * fields of the kind it finds. Anything it cannot read whole comes back with kind None.
 */
#include "progresslines.h"

#include <QJsonDocument>

#include <charconv>

namespace {

constexpr char kIdentified[] = "@identified ";
constexpr char kProgress[] = "@progress ";
constexpr char kEnd[] = "@end ";

// rest is set to the prefix length even when the text does not match; callers use it only after a
// match, as the offset where the fields begin.
bool StartsWith(const std::string& text, const char* prefix, std::size_t& rest) {
    rest = std::char_traits<char>::length(prefix);
    return text.compare(0, rest, prefix) == 0;
}

// A whole decimal number at `at`, then a space or the end; at moves past it.
bool ReadInt(const std::string& text, std::size_t& at, int& value) {
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || (end != last && *end != ' ')) return false;
    // For "12 7" read from 0, value becomes 12 and the end stops on the space at index 2, so at
    // moves to 3; at the end of the text at becomes its size.
    at = static_cast<std::size_t>(end - text.data()) + (end != last ? 1 : 0);
    return true;
}

}  // namespace

std::string IdentifiedLine(int modelCode, const std::string& modelName, const std::string& dsp) {
    return kIdentified + std::to_string(modelCode) + " " + modelName + "|" + dsp + "\n";
}

std::string ProgressCountLine(int done, int total, int resends) {
    return kProgress + std::to_string(done) + " " + std::to_string(total) + " " + std::to_string(resends) + "\n";
}

std::string EndLine(const QJsonObject& end) {
    return kEnd + QJsonDocument(end).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

ProgressLine ReadProgressLine(const std::string& line) {
    ProgressLine out;
    std::size_t at = 0;
    if (StartsWith(line, kIdentified, at)) {
        const std::size_t space = line.find(' ', at);
        const std::size_t bar = line.find('|', at);
        // The code runs to the first space, the name to the first '|', and the dsp takes the rest;
        // "@identified 5 X|1.2" gives code 5, name "X", dsp "1.2".
        if (space == std::string::npos || bar == std::string::npos || bar < space) return out;
        const std::string code = line.substr(at, space - at);
        std::size_t codeAt = 0;
        // The code must be one whole number: an empty code or "5x" gives None.
        if (!ReadInt(code, codeAt, out.modelCode) || codeAt != code.size()) return out;
        out.modelName = line.substr(space + 1, bar - space - 1);
        out.dsp = line.substr(bar + 1);
        out.kind = ProgressLine::Identified;
    } else if (StartsWith(line, kProgress, at)) {
        // All three numbers are needed, and a fourth leaves at short of the end; "@progress 3 10
        // 0" gives done 3, total 10, resends 0.
        if (ReadInt(line, at, out.done) && ReadInt(line, at, out.total) && ReadInt(line, at, out.resends) &&
            at == line.size()) {
            out.kind = ProgressLine::Progress;
        }
    } else if (StartsWith(line, kEnd, at)) {
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line.substr(at)));
        // JSON that does not parse, or an empty object, gives None, so an EndLine written from an
        // empty object reads back as None.
        if (doc.isObject() && !doc.object().isEmpty()) {
            out.end = doc.object();
            out.kind = ProgressLine::End;
        }
    }
    return out;
}
