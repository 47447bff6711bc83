#pragma once
// An output stream whose text goes to the debugger, one line per call.  Each
// thread collects its own line, so lines of different threads never mix.

#include <ostream>
#include <streambuf>
#include <string>

namespace Norwel {

namespace detail {
// The calling thread's line: at most 255 characters and the terminating NUL.
struct DebugLine {
    char text[256];
    int length;
};
DebugLine& ThreadDebugLine() noexcept;
void SendDebugLine(const char* text);
}  // namespace detail

template <typename Char, typename Traits = std::char_traits<Char>,
          typename Alloc = std::allocator<Char>>
class basic_debugbuf : public std::basic_streambuf<Char, Traits> {
    static_assert(std::is_same_v<Char, char>, "the debugger takes narrow text");

public:
    using int_type = typename Traits::int_type;

protected:
    // No put area: every character comes here.
    int_type overflow(int_type c) override {
        if (Traits::eq_int_type(c, Traits::eof())) return 0;
        detail::DebugLine& line = detail::ThreadDebugLine();
        line.text[line.length++] = Traits::to_char_type(c);
        if (Traits::to_char_type(c) == '\n' || line.length >= 255) sync();
        return c;
    }

    int sync() override {
        detail::DebugLine& line = detail::ThreadDebugLine();
        line.text[line.length] = '\0';
        line.length = 0;
        detail::SendDebugLine(line.text);
        return 0;
    }
};

template <typename Char, typename Traits = std::char_traits<Char>>
class basic_dbgstream : public std::basic_ostream<Char, Traits> {
public:
    basic_dbgstream() : std::basic_ostream<Char, Traits>(nullptr) { this->init(&buf_); }

private:
    basic_debugbuf<Char, Traits> buf_;
};

extern basic_dbgstream<char> dbgout;

}  // namespace Norwel
