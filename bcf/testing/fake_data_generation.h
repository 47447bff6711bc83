/*
 * Loads the recording data-generation library by name and reads its call log back through its
 * exported Fake functions. Constructing a FakeLibrary clears the log, so a test starts from no
 * calls. Calls copies each call's name, ints and blobs into RecordedCall values, which no longer
 * depend on the library's memory. The destructor frees the library, so calls must be read before
 * the object goes out of scope.
 */
#pragma once
// The tests' view of the recording stand-in library: loads it by its library
// name and reads back the calls it recorded.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win32/module.h"

namespace Norwel::Imaging::Spectrum::Testing {

inline constexpr char16_t kFakeLibrary[] = u"FakeDataGeneration.dll";
// The build of the library compiled without SpectrumMapSaveToFile.
inline constexpr char16_t kFakeLibraryWithoutMapSave[] = u"FakeDataGenerationWithoutMapSave.dll";

struct RecordedCall {
    std::string name;
    std::vector<std::uint64_t> ints;
    std::vector<std::vector<std::uint8_t>> blobs;

    // Reads a T at a byte offset of a blob with memcpy, whatever its alignment. The blob index is
    // checked by at(), and offset + sizeof(T) must lie within that blob.
    template <class T>
    T At(std::size_t blob, std::size_t offset) const {
        T v;
        std::memcpy(&v, blobs.at(blob).data() + offset, sizeof v);
        return v;
    }
};

class FakeLibrary {
public:
    // Throws when LoadLibraryW cannot load the name. Reset then drops calls left by earlier users
    // of an already loaded module, whose log is shared.
    explicit FakeLibrary(const char16_t* name = kFakeLibrary) : module_(LoadLibraryW(name)) {
        if (module_ == nullptr) throw std::runtime_error("fake data-generation library not found");
        Reset();
    }
    ~FakeLibrary() { FreeLibrary(module_); }
    FakeLibrary(const FakeLibrary&) = delete;
    FakeLibrary& operator=(const FakeLibrary&) = delete;

    void Reset() { Get<void (*)()>("FakeReset")(); }
    void SetStatus(const char* entry, std::int32_t status) {
        Get<void (*)(const char*, std::int32_t)>("FakeSetStatus")(entry, status);
    }

    std::vector<RecordedCall> Calls() const {
        std::vector<RecordedCall> calls;
        // Each entry point is looked up again for every use; an export that cannot be found throws
        // runtime_error naming it.
        const std::int32_t n = Get<std::int32_t (*)()>("FakeCallCount")();
        for (std::int32_t i = 0; i < n; ++i) {
            RecordedCall c;
            c.name = Get<const char* (*)(std::int32_t)>("FakeCallName")(i);
            const std::int32_t ints = Get<std::int32_t (*)(std::int32_t)>("FakeCallIntCount")(i);
            for (std::int32_t k = 0; k < ints; ++k)
                c.ints.push_back(
                    Get<std::uint64_t (*)(std::int32_t, std::int32_t)>("FakeCallInt")(i, k));
            const std::int32_t blobs = Get<std::int32_t (*)(std::int32_t)>("FakeCallBlobCount")(i);
            for (std::int32_t k = 0; k < blobs; ++k) {
                std::uint64_t size = 0;
                const std::uint8_t* p =
                    Get<const std::uint8_t* (*)(std::int32_t, std::int32_t, std::uint64_t*)>(
                        "FakeCallBlob")(i, k, &size);
                // Copies the bytes at once, because the pointer from FakeCallBlob is valid only
                // until the log changes.
                c.blobs.emplace_back(p, p + size);
            }
            calls.push_back(std::move(c));
        }
        return calls;
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& c : Calls()) names.push_back(c.name);
        return names;
    }

private:
    // Casts GetProcAddress's FARPROC to the signature the caller names, so F must match the
    // export.
    template <class F>
    F Get(const char* name) const {
        FARPROC f = GetProcAddress(module_, name);
        if (f == nullptr) throw std::runtime_error(std::string("fake entry missing: ") + name);
        return reinterpret_cast<F>(f);
    }

    HMODULE module_;
};

}  // namespace Norwel::Imaging::Spectrum::Testing
