/*
 * Tests comrt::DispCallFunction, which calls a handler bound by comrt::MakeDispCallable using an
 * array of VARIANT arguments and a matching array of VARTYPEs that describes them. Each Target
 * handler records what it received in `seen`, so a test can tell both that the call happened and
 * which values arrived. An empty `seen` after a refused call shows the handler never ran. The
 * cases cover conversion of by-value arguments, refusal before calling, by-reference output,
 * HRESULT results and VARIANT parameters.
 */
#include "platform/com/disp_call.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Handlers take the Target as their first parameter, and the described argument list covers only
// the parameters after it, so Mixed is called with a count of 4.
struct Target {
    std::string seen;
    static void Mixed(Target* t, LONG a, VARIANT_BOOL b, double c, BSTR d) {
        // VARIANT_TRUE prints as -1 and 0.25 prints as 0.250000, which gives "-5 -1 0.250000
        // text". The BSTR is copied by its length.
        t->seen = std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
                  std::string(d, d + SysStringLen(d));
    }
    static void Out(Target* t, double* out) {
        *out = 42.5;
        t->seen = "out";
    }
    static HRESULT Answer(Target* t) {
        t->seen = "answer";
        return E_ABORT;
    }
    static void Any(Target* t, VARIANT v) { t->seen = "vt " + std::to_string(v.vt); }
};

// Sets only the type tag; each test writes the matching value field itself.
VARIANT Make(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

TEST(DispCallFunction, CallsTheHandlerWithArgumentsAsDescribed) {
    Target target;
    auto callable = comrt::MakeDispCallable(&Target::Mixed, &target);
    VARIANT a = Make(VT_I4), b = Make(VT_BOOL), c = Make(VT_R8), d = Make(VT_BSTR);
    a.lVal = -5;
    b.boolVal = VARIANT_TRUE;
    c.dblVal = 0.25;
    d.bstrVal = SysAllocString(u"text");
    // Arguments and their types are given first parameter first, in the handler's order, unlike
    // the reversed DISPPARAMS array.
    VARIANTARG* args[] = {&a, &b, &c, &d};
    const VARTYPE types[] = {VT_I4, VT_BOOL, VT_R8, VT_BSTR};
    VARIANT result;
    EXPECT_EQ(comrt::DispCallFunction(*callable, CC_STDCALL, VT_VOID, 4, types, args, &result),
              S_OK);
    EXPECT_EQ(target.seen, "-5 -1 0.250000 text");

    // A by-value argument of another type is converted first.
    VARIANT text = Make(VT_BSTR);
    text.bstrVal = SysAllocString(u"17");
    // The BSTR "17" stands where a VT_I4 is described, so it is converted to 17 before the call;
    // CC_CDECL is accepted as well.
    args[0] = &text;
    EXPECT_EQ(comrt::DispCallFunction(*callable, CC_CDECL, VT_VOID, 4, types, args, &result), S_OK);
    EXPECT_EQ(target.seen, "17 -1 0.250000 text");
    VariantClear(&text);
    VariantClear(&d);
}

TEST(DispCallFunction, RefusesWhatDoesNotFitWithoutCalling) {
    Target target;
    auto mixed = comrt::MakeDispCallable(&Target::Mixed, &target);
    VARIANT a = Make(VT_I4), b = Make(VT_BOOL), c = Make(VT_R8), d = Make(VT_BSTR);
    VARIANT notANumber = Make(VT_BSTR);
    notANumber.bstrVal = SysAllocString(u"abc");
    VARIANTARG* args[] = {&a, &b, &c, &d};
    VARIANTARG* badText[] = {&notANumber, &b, &c, &d};
    VARIANTARG* missing[] = {&a, nullptr, &c, &d};
    const VARTYPE types[] = {VT_I4, VT_BOOL, VT_R8, VT_BSTR};
    const VARTYPE wrongDescription[] = {VT_R8, VT_BOOL, VT_R8, VT_BSTR};
    const struct {
        const char* name;
        CALLCONV cc;
        UINT count;
        const VARTYPE* types;
        VARIANTARG** args;
        HRESULT hr;
    } cases[] = {
        {"parameter count", CC_STDCALL, 3, types, args, DISP_E_BADPARAMCOUNT},
        {"description of another type", CC_STDCALL, 4, wrongDescription, args, DISP_E_TYPEMISMATCH},
        {"argument that does not convert", CC_STDCALL, 4, types, badText, DISP_E_TYPEMISMATCH},
        {"missing argument", CC_STDCALL, 4, types, missing, E_INVALIDARG},
        {"calling convention", CC_PASCAL, 4, types, args, DISP_E_BADCALLEE},
        {"no argument array", CC_STDCALL, 4, types, nullptr, E_INVALIDARG},
    };
    // Each case breaks one precondition. The expected code shows which check refused it, and an
    // empty `seen` shows the refusal came before the call.
    for (const auto& c : cases) {
        target.seen.clear();
        VARIANT result;
        EXPECT_EQ(comrt::DispCallFunction(*mixed, c.cc, VT_VOID, c.count, c.types, c.args, &result),
                  c.hr)
            << c.name;
        EXPECT_EQ(target.seen, "") << c.name;
    }
    VariantClear(&notANumber);
}

TEST(DispCallFunction, ReferencesResultsAndVariants) {
    Target target;
    double value = 0;
    // The by-reference VARIANT points at `value`, so the handler's write through its double* lands
    // there.
    VARIANT ref = Make(VT_R8 | VT_BYREF);
    ref.pdblVal = &value;
    VARIANTARG* refArgs[] = {&ref};
    const VARTYPE refType[] = {VT_R8 | VT_BYREF};
    VARIANT result;
    auto out = comrt::MakeDispCallable(&Target::Out, &target);
    EXPECT_EQ(comrt::DispCallFunction(*out, CC_STDCALL, VT_VOID, 1, refType, refArgs, &result),
              S_OK);
    EXPECT_EQ(value, 42.5);
    // A by-reference argument is never converted.
    VARIANT byValue = Make(VT_R8);
    VARIANTARG* byValueArgs[] = {&byValue};
    // A plain VT_R8 where VT_R8 | VT_BYREF is described is refused rather than converted.
    EXPECT_EQ(comrt::DispCallFunction(*out, CC_STDCALL, VT_VOID, 1, refType, byValueArgs, &result),
              DISP_E_TYPEMISMATCH);

    auto answer = comrt::MakeDispCallable(&Target::Answer, &target);
    // With a VT_HRESULT return type, the handler's E_ABORT is not the call's own result: the call
    // succeeds and the code comes back in `result` as VT_ERROR.
    EXPECT_EQ(
        comrt::DispCallFunction(*answer, CC_STDCALL, VT_HRESULT, 0, nullptr, nullptr, &result),
        S_OK);
    EXPECT_EQ(result.vt, VT_ERROR);
    EXPECT_EQ(result.scode, E_ABORT);

    auto any = comrt::MakeDispCallable(&Target::Any, &target);
    VARIANT i2 = Make(VT_I2);
    VARIANTARG* anyArgs[] = {&i2};
    // A VT_VARIANT parameter receives the argument unconverted, so the handler sees VT_I2, whose
    // value is 2.
    const VARTYPE variantType[] = {VT_VARIANT};
    EXPECT_EQ(comrt::DispCallFunction(*any, CC_STDCALL, VT_VOID, 1, variantType, anyArgs, &result),
              S_OK);
    EXPECT_EQ(target.seen, "vt 2");
}

}  // namespace
