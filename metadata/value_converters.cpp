/*
 * Turns plain value structs into the type library's COM value objects and back, and reads optional
 * values with a fallback. Each Create function builds its object with MakeValue, which creates an
 * instance and then runs one Put setter per field in the order given. Some results are then
 * wrapped in an optional-value object by Wrap. Readers go through ComMethod, which throws when a
 * call fails, and they check for a null object first.
 */
#include "metadata/value_converters.h"

#include "com_helpers/com_method.h"
#include "com_helpers/create_instance.h"
#include "metadata/conversions.h"
#include "metadata/optional_value.h"

namespace Norwel::MetadataLib::Conversion::Com {

namespace {

// Creates the value class and calls its setters in order.
template <class I, class... Setters>
ATL::CComPtr<I> MakeValue(const CLSID& clsid, Setters... setters) {
    // The comma fold then calls the setters left to right. If creation or any setter throws, the
    // CComPtr releases the object during unwinding.
    ATL::CComPtr<I> object = Norwel::CreateInstance<I>(clsid, nullptr, CLSCTX_ALL);
    (setters(object.p), ...);
    return object;
}

template <class I, class T>
auto Put(HRESULT (I::*setter)(T), T value) {
    // The lambda keeps copies of the member pointer and the value, so it stays usable after Put
    // returns. Invoke throws on a failing HRESULT.
    return [setter, value](I* object) { Norwel::ComMethod(object, setter).Invoke(value); };
}

template <class Optional, class I>
ATL::CComPtr<Optional> Wrap(const ATL::CComPtr<I>& value) {
    return CreateOptionalValue<Optional>(value.p);  // our reference is dropped on return
}

template <class I>
void RequireObject(I* object, const char* description) {
    // The check happens before any call, and the description becomes the exception's text.
    if (object == nullptr) throw Norwel::HResultException(E_POINTER, description);
}

}  // namespace

ATL::CComPtr<ISize2DInt> CreateSize2DInt(const Size2DInt& size) {
    // Width is set before Height.
    return MakeValue<ISize2DInt>(CLSID_Size2DInt, Put(&ISize2DInt::put_Width, size.width),
                                 Put(&ISize2DInt::put_Height, size.height));
}

ATL::CComPtr<ISize2DFloat> CreateSize2DFloat(const Size2DFloat& size) {
    return MakeValue<ISize2DFloat>(CLSID_Size2DFloat, Put(&ISize2DFloat::put_Width, size.width),
                                   Put(&ISize2DFloat::put_Height, size.height));
}

ATL::CComPtr<IRectangleInt> CreateRectangleInt(const RectangleInt& r) {
    // The setters run in the order left, top, right, bottom.
    return MakeValue<IRectangleInt>(CLSID_RectangleInt, Put(&IRectangleInt::put_Left, r.left),
                                    Put(&IRectangleInt::put_Top, r.top),
                                    Put(&IRectangleInt::put_Right, r.right),
                                    Put(&IRectangleInt::put_Bottom, r.bottom));
}

ATL::CComPtr<IRangeInt> CreateRangeInt(int begin, int end) {
    return MakeValue<IRangeInt>(CLSID_RangeInt, Put(&IRangeInt::put_Begin, begin),
                                Put(&IRangeInt::put_End, end));
}

ATL::CComPtr<IFloatVector3D> CreateFloatVector3D(const FloatVector3D& v) {
    return MakeValue<IFloatVector3D>(CLSID_FloatVector3D, Put(&IFloatVector3D::put_X, v.x),
                                     Put(&IFloatVector3D::put_Y, v.y),
                                     Put(&IFloatVector3D::put_Z, v.z));
}

ATL::CComPtr<IOptionalFloatVector2D> CreateFloatVector2D(const FloatVector2D& v) {
    // The inner value object is built first and passed to Wrap. The temporary CComPtr holding it
    // goes away at the end of this statement.
    return Wrap<IOptionalFloatVector2D>(MakeValue<IFloatVector2D>(
        CLSID_FloatVector2D, Put(&IFloatVector2D::put_X, v.x), Put(&IFloatVector2D::put_Y, v.y)));
}

ATL::CComPtr<IOptionalRectangleFloat> CreateRectangleFloat(const RectangleFloat& r) {
    return Wrap<IOptionalRectangleFloat>(MakeValue<IRectangleFloat>(
        CLSID_RectangleFloat, Put(&IRectangleFloat::put_Left, r.left),
        Put(&IRectangleFloat::put_Top, r.top), Put(&IRectangleFloat::put_Right, r.right),
        Put(&IRectangleFloat::put_Bottom, r.bottom)));
}

ATL::CComPtr<IOptionalSize2DFloat> CreateOptionalSize2DFloat(const Size2DFloat& size) {
    // Reuses CreateSize2DFloat and only adds the wrapper.
    return Wrap<IOptionalSize2DFloat>(CreateSize2DFloat(size));
}

ATL::CComPtr<IOptionalTransformationMatrix2D>
CreateTransformationMatrix2D(const TransformationMatrix2D& m) {
    using M = ITransformationMatrix2D;
    return Wrap<IOptionalTransformationMatrix2D>(
        MakeValue<M>(CLSID_TransformationMatrix2D, Put(&M::put_M11, m.m11), Put(&M::put_M12, m.m12),
                     Put(&M::put_M21, m.m21), Put(&M::put_M22, m.m22),
                     Put(&M::put_OffsetX, m.offsetX), Put(&M::put_OffsetY, m.offsetY)));
}

ATL::CComPtr<IOptionalRangeFloat> CreateOptionalRangeFloat(const RangeFloat& range) {
    return Wrap<IOptionalRangeFloat>(
        MakeValue<IRangeFloat>(CLSID_RangeFloat, Put(&IRangeFloat::put_Begin, range.begin),
                               Put(&IRangeFloat::put_End, range.end)));
}

ATL::CComPtr<IOptionalString> CreateOptionalString(const std::string& text) {
    ATL::CComPtr<IOptionalString> object =
        Norwel::CreateInstance<IOptionalString>(CLSID_OptionalString, nullptr, CLSCTX_ALL);
    ATL::CComBSTR value;
    // Attach takes ownership of the converted BSTR, so it is freed when value leaves scope, also
    // when put_Value throws.
    value.Attach(AnsiToBstr(text));
    // An [in] BSTR stays owned by the caller, so value still frees it after the call.
    Norwel::ComMethod(object, &IOptionalString::put_Value).Invoke(value.m_str);
    return object;
}

Size2DInt ToSize2DInt(ISize2DInt* size) {
    if (size == nullptr) throw Norwel::HResultException(E_INVALIDARG, "null ISize2DInt");
    // Elements of a braced list are evaluated in order, so get_Width is called before get_Height.
    return {Norwel::ComMethod(size, &ISize2DInt::get_Width).GetInt(),
            Norwel::ComMethod(size, &ISize2DInt::get_Height).GetInt()};
}

Size2DFloat ToSize2DFloat(ISize2DFloat* size) {
    if (size == nullptr) throw Norwel::HResultException(E_POINTER, "null ISize2DFloat");
    return {Norwel::ComMethod(size, &ISize2DFloat::get_Width).GetDouble(),
            Norwel::ComMethod(size, &ISize2DFloat::get_Height).GetDouble()};
}

bool ValueOr(IOptionalBool* value, bool fallback) {
    RequireObject(value, "null IOptionalBool");
    // get_HasValue is asked first, and get_Value runs only when it reports a value. A failing
    // get_HasValue throws instead of giving the fallback.
    if (!ToBool(Norwel::ComMethod(value, &IOptionalBool::get_HasValue).GetBool())) return fallback;
    return ToBool(Norwel::ComMethod(value, &IOptionalBool::get_Value).GetBool());
}

double ValueOr(IOptionalFloat* value, double fallback) {
    RequireObject(value, "null IOptionalFloat");
    if (!ToBool(Norwel::ComMethod(value, &IOptionalFloat::get_HasValue).GetBool())) return fallback;
    return Norwel::ComMethod(value, &IOptionalFloat::get_Value).GetDouble();
}

std::string ValueOr(IOptionalString* value, const std::string& fallback) {
    RequireObject(value, "null IOptionalString");
    if (!ToBool(Norwel::ComMethod(value, &IOptionalString::get_HasValue).GetBool()))
        return fallback;
    return BstrToString(Norwel::ComMethod(value, &IOptionalString::get_Value).GetBstr());
}

}  // namespace Norwel::MetadataLib::Conversion::Com
