// A minimal host for the simulator's tests: turns update-file text into the frames that the
// host sends for it (the subset of the host's rules that valid files use).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace simtest {

inline std::uint8_t HexByte(const std::string& line, std::size_t pos) {
    return static_cast<std::uint8_t>(std::strtoul(line.substr(pos, 2).c_str(), nullptr, 16));
}

inline std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// The frames for every line of text, in order, for a run with operation code op.
inline std::vector<std::string> HostFrames(const std::string& text, std::uint8_t op) {
    std::vector<std::string> frames;
    unsigned lastSegment = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::string line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos + 1);
        pos = lf == std::string::npos ? text.size() : lf + 1;
        if (line.empty()) continue;
        if (line[0] == ':') {
            std::uint8_t ll = HexByte(line, 1), type = HexByte(line, 7);
            if (ll == 0) continue;
            std::string f(1, static_cast<char>(op));
            for (std::size_t i = 0; i < ll + 4u; ++i) f += static_cast<char>(HexByte(line, 1 + 2 * i));
            f += static_cast<char>(HexByte(line, 9 + 2 * ll));
            f += '\r';
            if (type == 0x00) {
                frames.push_back(f);
            } else if (type == 0x02) {
                unsigned seg = static_cast<unsigned>(std::strtoul(line.substr(9, 4).c_str(), nullptr, 16));
                if (seg == lastSegment) continue;
                lastSegment = seg;
                f[0] = 'A';
                frames.push_back(f);
            }
        } else if (line[0] == 'S') {
            char type = line[1];
            if (type == '0' || type == '7' || type == '1') continue;
            std::uint8_t ll = HexByte(line, 2);
            std::string f = "S";
            for (std::size_t i = 0; i < ll; ++i) f += static_cast<char>(HexByte(line, 2 + 2 * i));
            f += static_cast<char>(HexByte(line, 2 + 2 * ll));
            f += '\r';
            frames.push_back(f);
        } else if (line.rfind("#E", 0) == 0 && op != 'V') {
            std::uint8_t p1 = HexByte(line, 2), p2 = HexByte(line, 4), p3 = HexByte(line, 6);
            frames.push_back(Bytes({'E', p1, p2, p3, (0x100 - ((p1 + p2 + p3) & 0xFF)) & 0xFF, '\r'}));
        }
    }
    return frames;
}

}  // namespace simtest
