// Any bytes through the UTF-8 conversions: strict decoding either fails with 1113 or
// round-trips exactly; replacing decoding never fails and its output always encodes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/win32/code_page.h"
#include "platform/win32/hresult.h"
#include "platform/win32/last_error.h"

// Inputs over 4096 bytes are skipped, so the size always fits in int. Empty inputs are skipped
// because a count of 0 is refused with ERROR_INVALID_PARAMETER.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    const auto* text = reinterpret_cast<const char*>(data);
    const int n = static_cast<int>(size);

    const int strictUnits = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, n, nullptr, 0);
    // A zero size in strict mode may only mean a translation failure. Any other error, such as an
    // invalid parameter, aborts.
    if (strictUnits == 0 && GetLastError() != ERROR_NO_UNICODE_TRANSLATION) std::abort();
    if (strictUnits > 0) {
        std::vector<char16_t> wide(static_cast<std::size_t>(strictUnits));
        if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, n, wide.data(), strictUnits) !=
            strictUnits)
            std::abort();
        const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                              strictUnits, nullptr, 0, nullptr, nullptr);
        // Re-encoding the strictly decoded units must need exactly the input's byte count. The
        // loop below then compares byte for byte, so valid UTF-8 must come back unchanged.
        if (bytes != n) std::abort();
        std::vector<char> back(size);
        if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), strictUnits,
                                back.data(), n, nullptr, nullptr) != n)
            std::abort();
        for (std::size_t i = 0; i < size; ++i)
            if (back[i] != text[i]) std::abort();
    }

    const int laxUnits = MultiByteToWideChar(CP_UTF8, 0, text, n, nullptr, 0);
    // Replacing decoding must succeed. Each unit comes from at least one byte (a four-byte
    // sequence gives a two-unit pair), so the unit count can never exceed the byte count.
    if (laxUnits <= 0 || laxUnits > n) std::abort();
    std::vector<char16_t> lax(static_cast<std::size_t>(laxUnits));
    if (MultiByteToWideChar(CP_UTF8, 0, text, n, lax.data(), laxUnits) != laxUnits) std::abort();
    // Replacing decoding leaves no lone surrogates, so strict encoding of its output must succeed.
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lax.data(), laxUnits, nullptr, 0,
                            nullptr, nullptr) == 0)
        std::abort();

    // The same bytes read as UTF-16 units: lone surrogates are the only strict failures.
    const auto* units = reinterpret_cast<const char16_t*>(data);
    // An odd trailing byte is dropped.
    const int unitCount = n / 2;
    if (unitCount > 0) {
        // Copying into a vector gives char16_t alignment that the raw fuzzer buffer may lack.
        std::vector<char16_t> aligned(units, units + unitCount);
        const int strict = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, aligned.data(),
                                               unitCount, nullptr, 0, nullptr, nullptr);
        const int replaced = WideCharToMultiByte(CP_UTF8, 0, aligned.data(), unitCount, nullptr, 0,
                                                 nullptr, nullptr);
        // Strict encoding may fail, but replacing encoding may not. When strict succeeds, both
        // must need the same byte count.
        if (replaced <= 0 || (strict != 0 && strict != replaced)) std::abort();
    }
    return 0;
}
