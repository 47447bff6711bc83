#pragma once
// Converters between the record's plain values and the value objects of the
// maker's type library, and readers of optional values with a default.  Every object
// made here is released again when a later step throws.

#include <string>

#include "metadata/value_types.h"
#include "platform/com/atl.h"
#include "platform/norwel_metadata/norwel_com_types_lib.h"

namespace Norwel::MetadataLib::Conversion::Com {

ATL::CComPtr<ISize2DInt> CreateSize2DInt(const Size2DInt& size);
ATL::CComPtr<ISize2DFloat> CreateSize2DFloat(const Size2DFloat& size);
ATL::CComPtr<IRectangleInt> CreateRectangleInt(const RectangleInt& rectangle);
ATL::CComPtr<IRangeInt> CreateRangeInt(int begin, int end);
ATL::CComPtr<IFloatVector3D> CreateFloatVector3D(const FloatVector3D& vector);

// Value objects wrapped in the program's own optional-value objects.
ATL::CComPtr<IOptionalFloatVector2D> CreateFloatVector2D(const FloatVector2D& vector);
ATL::CComPtr<IOptionalRectangleFloat> CreateRectangleFloat(const RectangleFloat& rectangle);
ATL::CComPtr<IOptionalSize2DFloat> CreateOptionalSize2DFloat(const Size2DFloat& size);
ATL::CComPtr<IOptionalTransformationMatrix2D>
CreateTransformationMatrix2D(const TransformationMatrix2D& matrix);
ATL::CComPtr<IOptionalRangeFloat> CreateOptionalRangeFloat(const RangeFloat& range);

// The maker's own optional-text object, its text converted through the ANSI code page.
ATL::CComPtr<IOptionalString> CreateOptionalString(const std::string& text);

// A null object throws HResultException: E_INVALIDARG "null ISize2DInt",
// E_POINTER "null ISize2DFloat".
Size2DInt ToSize2DInt(ISize2DInt* size);
Size2DFloat ToSize2DFloat(ISize2DFloat* size);

// The value when get_HasValue says so, else the default (get_Value is then not
// called).  A null object throws HResultException(E_POINTER).
bool ValueOr(IOptionalBool* value, bool fallback);
double ValueOr(IOptionalFloat* value, double fallback);
// The text one byte per unit (BstrToString); a held null text gives "", not the default.
std::string ValueOr(IOptionalString* value, const std::string& fallback);

constexpr bool ToBool(VARIANT_BOOL value) noexcept { return value != VARIANT_FALSE; }

}  // namespace Norwel::MetadataLib::Conversion::Com
