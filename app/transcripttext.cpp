#include "transcripttext.h"

namespace {

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the valid UTF-8 sequence at bytes[i]: 0 when it is not one; -1 when bytes end
// before it is complete while what is there could still become one.
int SequenceLength(std::string_view bytes, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    int length;
    unsigned char low = 0x80, high = 0xBF;   // the range allowed for the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;          // no overlong forms
        if (b0 == 0xED) high = 0x9F;         // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;         // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (int k = 1; k < length; ++k) {
        if (i + k >= bytes.size()) return -1;
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if (k == 1 ? (b < low || b > high) : !IsContinuation(b)) return 0;
    }
    return length;
}

void AppendCodePoint(QString& out, char32_t cp) {
    if (QChar::requiresSurrogates(cp)) {
        out += QChar(QChar::highSurrogate(cp));
        out += QChar(QChar::lowSurrogate(cp));
    } else {
        out += QChar(static_cast<char16_t>(cp));
    }
}

}  // namespace

std::size_t AppendTranscriptText(std::string_view bytes, char prevLast, bool final, QString& out) {
    out.reserve(out.size() + static_cast<qsizetype>(bytes.size()));
    char before = prevLast;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            if (before != '\r') out += QLatin1Char('\n');
        } else if (c == '\r') {
            out += QLatin1Char('\n');
        } else if (u < 0x80) {
            out += QLatin1Char(c);
        } else {
            int length = SequenceLength(bytes, i);
            if (length < 0 && !final) return i;   // the rest of the character has not come yet
            if (length > 0) {
                char32_t cp = u & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
                for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
                AppendCodePoint(out, cp);
                before = bytes[i + length - 1];
                i += static_cast<std::size_t>(length);
                continue;
            }
            out += QChar(static_cast<char16_t>(u));   // Latin-1
        }
        before = c;
        ++i;
    }
    return i;
}

QString TranscriptText(std::string_view bytes) {
    QString out;
    AppendTranscriptText(bytes, '\0', true, out);
    return out;
}
