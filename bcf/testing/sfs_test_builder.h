#pragma once
// Builds small SFS containers in memory for tests, benchmarks and fuzz seeds:
// any chunk size, chained file tables and chunk-index tables, items stored
// plain or as zlib blocks.  Header only; not part of the library.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Norwel::Imaging::Spectrum::Testing {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

template <class T>
void Put(Bytes& b, size_t offset, T value) {
    if (b.size() < offset + sizeof value) {
        b.resize(offset + sizeof value);
    }
    std::memcpy(b.data() + offset, &value, sizeof value);
}

template <class T>
T Get(const Bytes& b, size_t offset) {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// A complete zlib (or gzip) stream of data.
inline Bytes Deflate(const Bytes& data, bool gzip = false, int level = 6) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    Bytes out(deflateBound(&s, static_cast<uLong>(data.size())) + 32);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) {
        deflateEnd(&s);
        throw std::runtime_error("deflate");
    }
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Raw deflate of `size` zero bytes; a full flush when not `last`, so that
// the output can be repeated and the state after it is a fresh one.
inline Bytes DeflateRawZeros(size_t size, bool last) {
    z_stream s{};
    if (deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    const Bytes zeros(size, 0);
    Bytes out(deflateBound(&s, static_cast<uLong>(size)) + 64);
    s.next_in = const_cast<Bytef*>(zeros.data());
    s.avail_in = static_cast<uInt>(size);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int ret = deflate(&s, last ? Z_FINISH : Z_FULL_FLUSH);
    out.resize(s.total_out);
    deflateEnd(&s);
    if (ret != (last ? Z_STREAM_END : Z_OK)) {
        throw std::runtime_error("deflate");
    }
    return out;
}

// A zlib stream of n zero bytes, made in moments whatever n: a block that
// inflates to far more than it stores.  One MiB of zeros deflated with a
// full flush, repeated; the rest; the checksum of n zeros.
inline Bytes DeflateZeros(uint64_t n) {
    constexpr size_t kPiece = size_t(1) << 20;
    // Adler-32 of n zeros: the byte sum stays 0, so its first half stays 1
    // and the second grows by 1 a byte.
    const uint32_t adler = uint32_t(n % 65521) << 16 | 1u;
    Bytes out{0x78, 0xDA};
    const Bytes piece = DeflateRawZeros(kPiece, false);
    for (; n > kPiece; n -= kPiece) out.insert(out.end(), piece.begin(), piece.end());
    const Bytes rest = DeflateRawZeros(size_t(n), true);
    out.insert(out.end(), rest.begin(), rest.end());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(adler >> shift));
    return out;
}

// The 128-byte header of a compressed item that declares blockSize and no
// blocks yet; AppendRawBlock adds them.
inline Bytes CompressedItemHeader(uint32_t blockSize) {
    Bytes out(128, 0);
    std::memcpy(out.data(), "AACS", 4);
    Put<uint32_t>(out, 4, blockSize);
    return out;
}

// Stored bytes of a compressed item: the 128-byte "AACS" header, then one
// block per blockSize bytes of data (16-byte block header + zlib stream).
inline Bytes MakeCompressedItem(const Bytes& data, uint32_t blockSize, bool gzip = false) {
    Bytes out = CompressedItemHeader(blockSize);
    uint32_t blocks = 0;
    for (size_t pos = 0; pos < data.size(); pos += blockSize, ++blocks) {
        const size_t n = std::min<size_t>(blockSize, data.size() - pos);
        const Bytes block = Deflate(Bytes(data.begin() + pos, data.begin() + pos + n), gzip);
        const size_t at = out.size();
        out.resize(at + 16);
        Put<uint32_t>(out, at, static_cast<uint32_t>(block.size()));
        Put<uint32_t>(out, at + 4, static_cast<uint32_t>(n));
        out.insert(out.end(), block.begin(), block.end());
    }
    Put<uint32_t>(out, 12, blocks);
    return out;
}

// Appends one block with the given compressed bytes (for corrupt blocks).
inline void AppendRawBlock(Bytes& item, const Bytes& compressed) {
    const size_t at = item.size();
    item.resize(at + 16);
    Put<uint32_t>(item, at, static_cast<uint32_t>(compressed.size()));
    item.insert(item.end(), compressed.begin(), compressed.end());
    Put<uint32_t>(item, 12, Get<uint32_t>(item, 12) + 1);
}

// Deterministic data that compresses like spectra: small numbers, many zeros.
inline Bytes SpectrumLikeData(size_t size, uint32_t seed = 1) {
    Bytes out(size);
    uint32_t x = seed;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        const uint32_t r = x >> 24;
        b = r < 160 ? 0 : static_cast<uint8_t>(r & 0x1F);
    }
    return out;
}

class SfsTestBuilder {
public:
    static constexpr uint32_t kNoChunk = 0xFFFFFFFF;

    explicit SfsTestBuilder(uint32_t chunkSize = 4096) : chunkSize_(chunkSize) {}

    SfsTestBuilder& Directory(std::string name) {
        entries_.push_back({std::move(name), true, {}, 0, false});
        return *this;
    }
    // An item whose chunks hold exactly these stored bytes.
    SfsTestBuilder& File(std::string name, Bytes stored) {
        const uint64_t size = stored.size();
        entries_.push_back({std::move(name), false, std::move(stored), size, false});
        return *this;
    }
    // Lays the data chunks of the most recent item in reverse order.
    SfsTestBuilder& Reversed() {
        entries_.back().reverse = true;
        return *this;
    }

    // Lays the second half of the most recent item's data chunks before the
    // first: two runs of chunks that follow each other in the file.
    SfsTestBuilder& Split() {
        entries_.back().split = true;
        return *this;
    }

    Bytes Build() {
        const uint32_t payload = chunkSize_ - 32;
        const uint32_t perTableChunk = payload / 512;
        const uint32_t perIndexChunk = payload / 4;
        uint32_t next = 1;  // chunk 0 stays unused, as in real files
        const size_t tableChunks =
            entries_.empty() ? 1 : (entries_.size() + perTableChunk - 1) / perTableChunk;
        tableChunks_.clear();
        for (size_t i = 0; i < tableChunks; ++i) {
            tableChunks_.push_back(next++);
        }
        struct Layout {
            std::vector<uint32_t> index, data;
        };
        std::vector<Layout> layouts(entries_.size());
        for (size_t e = 0; e < entries_.size(); ++e) {
            const Entry& entry = entries_[e];
            if (entry.directory || entry.stored.empty()) {
                continue;
            }
            const size_t d = (entry.stored.size() + payload - 1) / payload;
            const size_t t = (d + perIndexChunk - 1) / perIndexChunk;
            for (size_t i = 0; i < t; ++i) {
                layouts[e].index.push_back(next++);
            }
            for (size_t i = 0; i < d; ++i) {
                layouts[e].data.push_back(next++);
            }
            if (entry.reverse) {
                std::vector<uint32_t> r(layouts[e].data.rbegin(), layouts[e].data.rend());
                layouts[e].data = r;
            }
            if (entry.split) {
                auto& data = layouts[e].data;
                std::rotate(data.begin(), data.begin() + std::ptrdiff_t(data.size() / 2),
                            data.end());
            }
        }
        chunkTotal_ = next;
        Bytes f(0x118 + size_t{next} * chunkSize_, 0);
        std::memcpy(f.data(), "AAMVHFSS", 8);
        Put<float>(f, 0x124, 2.6f);
        Put<uint32_t>(f, 0x128, chunkSize_);
        Put<uint32_t>(f, 0x140, tableChunks_[0]);
        Put<uint32_t>(f, 0x144, static_cast<uint32_t>(entries_.size()));
        Put<uint32_t>(f, 0x148, next);
        for (uint32_t k = 0; k < next; ++k) {
            Put<uint32_t>(f, ChunkOffset(k), kNoChunk);
        }
        Chain(f, tableChunks_);
        entryOffsets_.clear();
        for (size_t e = 0; e < entries_.size(); ++e) {
            const Entry& entry = entries_[e];
            const size_t at =
                ChunkOffset(tableChunks_[e / perTableChunk]) + 32 + (e % perTableChunk) * 512;
            entryOffsets_.push_back(at);
            const bool hasIndex = !layouts[e].index.empty();
            Put<uint32_t>(f, at, hasIndex ? layouts[e].index[0] : kNoChunk);
            Put<uint64_t>(f, at + 4, entry.size);
            f[at + 220] = entry.directory ? 1 : 0;
            std::memcpy(f.data() + at + 224, entry.name.data(),
                        std::min<size_t>(entry.name.size(), 256));
            if (!hasIndex) {
                continue;
            }
            Chain(f, layouts[e].index);
            for (size_t j = 0; j < layouts[e].data.size(); ++j) {
                const size_t slot =
                    ChunkOffset(layouts[e].index[j / perIndexChunk]) + 32 + (j % perIndexChunk) * 4;
                Put<uint32_t>(f, slot, layouts[e].data[j]);
                const size_t n = std::min<size_t>(payload, entry.stored.size() - j * payload);
                std::memcpy(f.data() + ChunkOffset(layouts[e].data[j]) + 32,
                            entry.stored.data() + j * payload, n);
            }
        }
        dataChunks_.clear();
        for (const Layout& l : layouts) {
            dataChunks_.push_back(l.data);
        }
        return f;
    }

    // Where the last Build put things.
    size_t ChunkOffset(uint32_t chunk) const { return 0x118 + size_t{chunk} * chunkSize_; }
    size_t EntryOffset(size_t entry) const { return entryOffsets_.at(entry); }
    const std::vector<uint32_t>& DataChunks(size_t entry) const { return dataChunks_.at(entry); }
    uint32_t ChunkTotal() const { return chunkTotal_; }

private:
    struct Entry {
        std::string name;
        bool directory;
        Bytes stored;
        uint64_t size;
        bool reverse;
        bool split = false;
    };

    void Chain(Bytes& f, const std::vector<uint32_t>& chunks) const {
        for (size_t i = 0; i + 1 < chunks.size(); ++i) {
            Put<uint32_t>(f, ChunkOffset(chunks[i]), chunks[i + 1]);
        }
    }

    uint32_t chunkSize_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> tableChunks_;
    std::vector<size_t> entryOffsets_;
    std::vector<std::vector<uint32_t>> dataChunks_;
    uint32_t chunkTotal_ = 0;
};

}  // namespace Norwel::Imaging::Spectrum::Testing
