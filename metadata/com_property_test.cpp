// The reading rules for optional values and bools, against fake objects that
// answer what the server never would.

#include "metadata/com_property.h"
#include "metadata/testing/com_test_support.h"

#include <gtest/gtest.h>

#include <ostream>

namespace Norwel::MetadataLib::Conversion::Com::Detail {
namespace {

using Testing::Fake;

// A fake optional-value object that answers a fixed has-value flag and value, and counts get_Value
// calls so a test can show the value was not read when absent.
template <class I>
class FakeOptional : public Fake<I> {
public:
    using Value = typename I::ValueType;
    FakeOptional(VARIANT_BOOL hasValue, Value value) : hasValue_(hasValue), value_(value) {}
    HRESULT get_HasValue(VARIANT_BOOL* hasValue) override {
        *hasValue = hasValue_;
        return S_OK;
    }
    HRESULT get_Value(Value* value) override {
        ++valueCalls_;
        *value = value_;
        return S_OK;
    }
    HRESULT put_Value(Value) override { return E_NOTIMPL; }

    // Left public so the tests can read valueCalls_ and set up the answers directly.
    VARIANT_BOOL hasValue_;
    Value value_;
    int valueCalls_ = 0;
};

// Stands in for a section with one optional property.
template <class I>
struct FakeSection {
    // Get hands out the property with one added reference, as a COM getter does, and leaves its
    // release to ReadProperty.
    I* property;
    HRESULT Get(I** out) {
        *out = property;
        property->AddRef();
        return S_OK;
    }
};

// present is whether the field should end up filled for this has-value answer.
struct HasValueCase {
    VARIANT_BOOL hasValue;
    bool present;
    friend void PrintTo(const HasValueCase& c, std::ostream* os) {
        *os << "has-value " << c.hasValue;
    }
};

class HasValueTest : public ::testing::TestWithParam<HasValueCase> {};

// Only VARIANT_TRUE counts as present; otherwise get_Value is not called.
TEST_P(HasValueTest, OnlyMinusOneCountsAsPresent) {
    // 2.5 is exact in binary, so the later EXPECT_EQ on doubles compares without rounding.
    FakeOptional<IOptionalFloat> optional(GetParam().hasValue, 2.5);
    FakeSection<IOptionalFloat> section{&optional};
    std::optional<double> field;
    ReadProperty(&section, &FakeSection<IOptionalFloat>::Get, field);
    EXPECT_EQ(field.has_value(), GetParam().present);
    EXPECT_EQ(optional.valueCalls_, GetParam().present ? 1 : 0);
    if (GetParam().present) {
        EXPECT_EQ(*field, 2.5);
    }
    // The reference that Get added must be released again by the time ReadProperty returns.
    EXPECT_EQ(optional.references_, 0u);
}

// 1 is a C++ true but not VARIANT_TRUE (-1), so both 1 and 0 must read as absent.
INSTANTIATE_TEST_SUITE_P(Answers, HasValueTest,
                         ::testing::Values(HasValueCase{0, false}, HasValueCase{1, false},
                                           HasValueCase{VARIANT_TRUE, true}));

TEST(OptionalBoolTest, OnlyMinusOneIsTrue) {
    for (const auto& [value, expected] :
         {std::pair<VARIANT_BOOL, bool>{VARIANT_TRUE, true}, {1, false}, {0, false}}) {
        // has-value is always VARIANT_TRUE here, so only the bool conversion decides: the value
        // counts as true only when it equals VARIANT_TRUE.
        FakeOptional<IOptionalBool> optional(VARIANT_TRUE, value);
        FakeSection<IOptionalBool> section{&optional};
        std::optional<bool> field;
        ReadProperty(&section, &FakeSection<IOptionalBool>::Get, field);
        ASSERT_TRUE(field.has_value());
        EXPECT_EQ(*field, expected) << value;
    }
}

}  // namespace
}  // namespace Norwel::MetadataLib::Conversion::Com::Detail
