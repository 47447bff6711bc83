#pragma once
// The COM helpers the metadata conversions build on, under the names the
// conversions use.  Internal to the metadata conversions.

#include "com_helpers/create_instance.h"
#include "com_helpers/hresult.h"
#include "metadata/conversions.h"
#include "metadata/optional_value.h"
#include "metadata/value_converters.h"
#include "metadata/value_types.h"
#include "platform/com/atl.h"

#include <string>

namespace Norwel::MetadataLib::Conversion::Com::Detail {

inline void Check(HRESULT hr) { Norwel::HResult{hr}; }

[[noreturn]] inline void ThrowHResult(HRESULT hr, const std::string& description) {
    Norwel::HResult{hr, description};
    throw Norwel::HResultException(hr, description);  // hr was no failure code
}

// The servers never answer success without an object; refuse it rather than
// follow a null pointer.
template <class I>
void RequireObject(I* object) {
    if (object == nullptr) throw Norwel::HResultException(E_POINTER, "Metadata: null COM object");
}

using Com::BstrToUtf8;
using Com::CreateOptionalValue;
using Com::FromOleDate;
using Com::ToOleDate;

// An owned BSTR holding the UTF-8 text (null for an empty text).
inline ATL::CComBSTR Utf8Bstr(const std::string& text) {
    ATL::CComBSTR result;
    result.Attach(Utf8ToBstr(text.data(), text.size()));
    return result;
}

// Value objects for plain fields.
inline ATL::CComPtr<IFloatVector3D> CreateValueObject(const FloatVector3D& value) {
    return CreateFloatVector3D(value);
}
inline ATL::CComPtr<ISize2DInt> CreateValueObject(const Size2DInt& value) {
    return CreateSize2DInt(value);
}
inline ATL::CComPtr<IRectangleInt> CreateValueObject(const RectangleInt& value) {
    return CreateRectangleInt(value);
}

// Optional-value objects around value objects, for optional fields.
inline ATL::CComPtr<IOptionalFloatVector2D> CreateOptionalValueObject(const FloatVector2D& value) {
    return CreateFloatVector2D(value);
}
inline ATL::CComPtr<IOptionalSize2DFloat> CreateOptionalValueObject(const Size2DFloat& value) {
    return CreateOptionalSize2DFloat(value);
}
inline ATL::CComPtr<IOptionalRectangleFloat>
CreateOptionalValueObject(const RectangleFloat& value) {
    return CreateRectangleFloat(value);
}
inline ATL::CComPtr<IOptionalRangeFloat> CreateOptionalValueObject(const RangeFloat& value) {
    return CreateOptionalRangeFloat(value);
}
inline ATL::CComPtr<IOptionalTransformationMatrix2D>
CreateOptionalValueObject(const TransformationMatrix2D& value) {
    return CreateTransformationMatrix2D(value);
}

}  // namespace Norwel::MetadataLib::Conversion::Com::Detail
