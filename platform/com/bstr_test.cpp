/*
 * Tests the BSTR functions directly: the in-memory prefix and terminator, the results of each
 * allocation form, the live counter across reallocation and freeing, and behaviour under injected
 * allocation failure. Each test frees every string it allocates.
 */
#include "platform/com/bstr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/testing/bstr_allocation_failure.h"
#include "platform/com/testing/leak_check.h"

namespace {

TEST(Bstr, LengthPrefixAndTerminator) {
    BSTR b = SysAllocString(u"h\u00E9llo");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(5u, SysStringLen(b));
    EXPECT_EQ(10u, SysStringByteLen(b));
    std::uint32_t prefix = 0;
    // Reads the 4-byte length prefix stored just before the first unit.
    std::memcpy(&prefix, reinterpret_cast<const char*>(b) - 4, 4);
    EXPECT_EQ(10u, prefix);
    EXPECT_EQ(u'\0', b[5]);
    SysFreeString(b);
}

TEST(Bstr, AllocationForms) {
    struct Case {
        const char* name;
        BSTR text;
        UINT units;
        UINT bytes;
        std::u16string content;
    };
    const char16_t embedded[] = u"a\0b";
    // The odd-byte-length case packs 'a' into the low byte and 'b' into the high byte of its one
    // unit. The third byte lies beyond the reported length.
    const Case cases[] = {
        {"null text", SysAllocString(nullptr), 0, 0, u""},
        {"empty text", SysAllocString(u""), 0, 0, u""},
        {"stops at NUL", SysAllocString(embedded), 1, 2, u"a"},
        {"length keeps NUL", SysAllocStringLen(embedded, 3), 3, 6, std::u16string(embedded, 3)},
        {"length without source is zeroed", SysAllocStringLen(nullptr, 2), 2, 4,
         std::u16string(2, u'\0')},
        {"odd byte length", SysAllocStringByteLen("abc", 3), 1, 3,
         std::u16string(1, static_cast<char16_t>('a' | 'b' << 8))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.units, SysStringLen(c.text));
        EXPECT_EQ(c.bytes, SysStringByteLen(c.text));
        if (c.text != nullptr) {
            EXPECT_EQ(c.content, std::u16string(c.text, SysStringLen(c.text)));
            // Index (bytes + 1) / 2 is the NUL unit after the rounded payload: 3 bytes give index
            // 2, 6 bytes give index 3.
            EXPECT_EQ(u'\0', c.text[(c.bytes + 1) / 2]);
        }
        SysFreeString(c.text);
    }
    EXPECT_EQ(nullptr, cases[0].text);
    EXPECT_NE(nullptr, cases[1].text);  // an allocated empty text is not null
}

TEST(Bstr, LiveCounterAndReallocation) {
    const long before = comrt::LiveBstrCount();
    BSTR b = SysAllocString(u"one");
    EXPECT_EQ(before + 1, comrt::LiveBstrCount());
    EXPECT_EQ(TRUE, SysReAllocString(&b, u"three"));
    EXPECT_EQ(u"three", std::u16string(b));
    EXPECT_EQ(before + 1, comrt::LiveBstrCount());
    // Length 1 copies only the first unit of "xy".
    EXPECT_EQ(TRUE, SysReAllocStringLen(&b, u"xy", 1));
    EXPECT_EQ(1u, SysStringLen(b));
    SysFreeString(b);
    SysFreeString(nullptr);
    EXPECT_EQ(before, comrt::LiveBstrCount());
}

TEST(Bstr, InjectedAllocationFailure) {
    BSTR kept = SysAllocString(u"kept");
    {
        // Allowance 1 lets the first allocation succeed. Every later one fails, including
        // SysAllocStringLen and the reallocation, which leaves kept intact. Allocation works again
        // once the scope ends.
        comrt::testing::ScopedBstrAllocationFailure fail(1);
        BSTR first = SysAllocString(u"ok");
        EXPECT_NE(nullptr, first);
        EXPECT_EQ(nullptr, SysAllocString(u"fails"));
        EXPECT_EQ(nullptr, SysAllocStringLen(nullptr, 3));
        EXPECT_EQ(FALSE, SysReAllocString(&kept, u"new"));
        EXPECT_EQ(u"kept", std::u16string(kept));  // untouched when the new copy fails
        SysFreeString(first);
    }
    BSTR after = SysAllocString(u"again");
    EXPECT_NE(nullptr, after);
    SysFreeString(after);
    SysFreeString(kept);
}

}  // namespace
