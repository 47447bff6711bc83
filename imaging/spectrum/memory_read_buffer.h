#pragma once
// A read-only, seekable stream buffer over bytes in memory, so that a
// spectrum stream held in memory reads through std::istream without a copy.

#include <cstddef>
#include <ios>
#include <streambuf>

namespace Norwel::Imaging::Spectrum {

class MemoryReadBuffer : public std::streambuf {
public:
    // The bytes must outlive the buffer; they are never written.
    MemoryReadBuffer(const char* data, std::size_t size) {
        char* p = const_cast<char*>(data);
        setg(p, p, p + size);
    }

    // The unread bytes, for a reader that takes them in bulk, and the step
    // over the count (at most Left()) it took.
    const char* Next() const { return gptr(); }
    std::size_t Left() const { return std::size_t(egptr() - gptr()); }
    void Skip(std::size_t count) { setg(eback(), gptr() + count, egptr()); }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        const off_type base = dir == std::ios_base::beg   ? 0
                              : dir == std::ios_base::cur ? gptr() - eback()
                                                          : egptr() - eback();
        return seekpos(pos_type(base + off), which);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        if (off_type(pos) < 0 || off_type(pos) > egptr() - eback()) return pos_type(off_type(-1));
        setg(eback(), eback() + off_type(pos), egptr());
        return pos;
    }
};

}  // namespace Norwel::Imaging::Spectrum
