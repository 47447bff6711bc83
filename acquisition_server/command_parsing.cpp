/*
 * Turns a command frame into tokens and tokens into values. SplitCommand only cuts at commas.
 * ParseInt and ParseFloat keep the std::stoi and std::stof behaviour but rethrow with fixed texts,
 * and ParseBool reads through a stream. Every refusal is a std::logic_error subclass, which the
 * worker answers with "Fail".
 */
#include "acquisition_server/command_parsing.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace Norwel::Dorvane {

std::vector<std::string> SplitCommand(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t begin = 0;
    // The loop test gives an empty text no token and keeps a trailing comma from adding one: after
    // "a,b," begin equals the size.
    while (begin < text.size()) {
        const std::size_t comma = text.find(',', begin);
        if (comma == std::string_view::npos) {
            tokens.emplace_back(text.substr(begin));
            break;
        }
        tokens.emplace_back(text.substr(begin, comma - begin));
        begin = comma + 1;
    }
    return tokens;
}

bool ParseBool(const std::string& token) {
    std::string lower = token;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::istringstream in(lower);
    bool value = false;
    // Without boolalpha the stream reads an integer and accepts only 0 or 1, so "2", "-1" and
    // "true" set failbit and are refused.
    if (!(in >> value)) throw std::invalid_argument("invalid bool argument");
    return value;
}

int ParseInt(const std::string& token) {
    // std::stoi's own messages are the library's ("stoi"); the protocol's log
    // lines carry these exact texts.
    try {
        return std::stoi(token);
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    }
}

float ParseFloat(const std::string& token) {
    try {
        return std::stof(token);
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stof argument out of range");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stof argument");
    }
}

}  // namespace Norwel::Dorvane
