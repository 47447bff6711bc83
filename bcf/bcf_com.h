#pragma once
// The COM call helpers the BCF reader uses: HRESULT checks, object
// creation, value objects and optional values.

#include "com_helpers/checked_cast.h"
#include "com_helpers/com_method.h"
#include "com_helpers/create_instance.h"
#include "com_helpers/hresult.h"
#include "metadata/optional_value.h"
#include "metadata/value_converters.h"
#include "platform/com/atl.h"
#include "platform/norwel_metadata/norwel_com_types_lib.h"

namespace Norwel::Imaging::Spectrum {

// Throws Norwel::HResultException for a failure code, with the thread's
// error information.
inline void Check(HRESULT hr) { Norwel::HResult check(hr); }

template <class I>
ATL::CComPtr<I> Create(const CLSID& clsid) {
    return Norwel::CreateInstance<I>(clsid, nullptr, CLSCTX_ALL);
}

// The object a getter hands out; null when it has none.
template <class O, class I>
ATL::CComPtr<I> GetObject(O* object, HRESULT (O::*getter)(I**)) {
    return Norwel::ComMethod(object, getter).GetInterface();
}

// A section or list of a metadata root, which must come back.
template <class O, class I>
ATL::CComPtr<I> GetChild(O* object, HRESULT (O::*getter)(I**)) {
    return Norwel::ComMethod(object, getter).GetRequiredInterface();
}

template <class To, class From>
To CheckedCast(From value) {
    return Norwel::checked_cast<To>(value);
}

}  // namespace Norwel::Imaging::Spectrum

// The value converters, with the argument lists the reader calls them with.
namespace Norwel::Imaging::Spectrum::ComHelp {

using Norwel::MetadataLib::Conversion::Com::CreateOptionalString;
using Norwel::MetadataLib::Conversion::Com::CreateOptionalValue;
using Norwel::MetadataLib::Conversion::Com::CreateRangeInt;
using Norwel::MetadataLib::Conversion::Com::ToSize2DFloat;
using Norwel::MetadataLib::Conversion::Com::ToSize2DInt;
using Norwel::MetadataLib::Conversion::Com::ValueOr;

inline ATL::CComPtr<ISize2DInt> CreateSize2DInt(int width, int height) {
    return Norwel::MetadataLib::Conversion::Com::CreateSize2DInt(
        MetadataLib::Size2DInt{width, height});
}
inline ATL::CComPtr<ISize2DFloat> CreateSize2DFloat(double width, double height) {
    return Norwel::MetadataLib::Conversion::Com::CreateSize2DFloat(
        MetadataLib::Size2DFloat{width, height});
}
inline ATL::CComPtr<IRectangleInt> CreateRectangleInt(int left, int top, int right, int bottom) {
    return Norwel::MetadataLib::Conversion::Com::CreateRectangleInt(
        MetadataLib::RectangleInt{left, top, right, bottom});
}

}  // namespace Norwel::Imaging::Spectrum::ComHelp
