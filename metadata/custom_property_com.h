#pragma once
// Custom properties between the record's map and the root's custom-property
// container.  Keys are UTF-8 in the record and UTF-16 in COM; they cross
// through UTF-8 conversions only, so a detector name gives the same key on
// both sides whatever letters it holds.

#include "metadata/custom_property.h"
#include "metadata/metadata.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"

#include <optional>
#include <string>

namespace Norwel::MetadataLib::Conversion::Com {

// int and Long as VT_I4, unsigned int and UnsignedLong as VT_UI4, 64-bit as
// VT_I8 / VT_UI8, float VT_R4, double VT_R8, text VT_BSTR (up to its first
// NUL), bool VT_BOOL.  The caller clears the VARIANT.  A valueless value
// throws "Unsupported custom property value.".
VARIANT CustomPropertyToVariant(const CustomPropertyValue& value);

// The VARIANT types above and VT_I1, VT_UI1, VT_I2, VT_UI2 (as int), VT_INT,
// VT_UINT; VT_I4 gives Long and VT_UI4 UnsignedLong.  A VT_BSTR is read by the
// declared type: 1 one int, 2 one double, 5 one bool spelt true or false, any
// other the text.  Other types throw "Unsupported custom property value.".
CustomPropertyValue VariantToCustomProperty(const VARIANT& value, int declaredType);

// Writes every entry of the map in key order.  A key the container already
// holds because the detector writer set an analytical detector's
// SpectrumBeginEnergy from its field keeps that value: the record's field is
// authoritative for its own key.
void ConvertToCom(const CustomPropertyMap& properties, IMetadata* root);

// Reads every entry of the container; a later entry under the same key
// replaces an earlier one.  A value that cannot be represented throws
// "Unsupported custom property value." with the key and the VARIANT type.
void ConvertFromCom(IMetadata* root, CustomPropertyMap& properties);

// "Detectors[" + Name + "].SpectrumBeginEnergy".
std::string MakeDetectorPropertyKey(const Detector& detector);

// Writes the value as VT_I4 under the key when present; fetches the container
// in any case.
void SetCustomProperty(const std::optional<int>& value, IMetadata* root, const std::string& key);

// The value under the key as an int, empty when there is no such key.  A
// value that does not convert to a 32-bit int throws Norwel::HResultException
// naming the key.
std::optional<int> GetCustomPropertyInt(IMetadata* root, const std::string& key);

}  // namespace Norwel::MetadataLib::Conversion::Com
