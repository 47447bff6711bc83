#pragma once
// Byte strings as spaced hex, for tests that compare exact archive bytes.

#include <sstream>
#include <string>

namespace Norwel::Imaging::Testing {

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline std::string FromHex(const std::string& hex) {
    std::string out;
    std::istringstream is(hex);
    std::string byte;
    while (is >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
    return out;
}

// A gtest parameter name from free text.
inline std::string TestName(std::string text) {
    for (char& ch : text)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')))
            ch = '_';
    return text;
}

}  // namespace Norwel::Imaging::Testing
