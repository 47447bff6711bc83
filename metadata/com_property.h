#pragma once
// Generic copying of one property between a record field and a COM property,
// chosen by the field's type and the COM accessor's argument type, and the
// walk over the property tables of the metadata server.  Internal to the
// metadata conversions.

#include "com_helpers/com_method.h"
#include "metadata/com_support.h"
#include "metadata/metadata.h"
#include "metadata/metadata_fields.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Norwel::MetadataLib::Conversion::Com::Detail {

template <class T>
inline constexpr bool IsOptional = false;
template <class T>
inline constexpr bool IsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool IsInterfacePointer =
    std::is_pointer_v<T>&& std::is_base_of_v<IUnknown, std::remove_pointer_t<T>>;

// An out-parameter of a COM getter, freed, released or dropped on every path.
template <class T>
class OutValue {
public:
    OutValue() = default;
    OutValue(const OutValue&) = delete;
    OutValue& operator=(const OutValue&) = delete;
    ~OutValue() {
        if constexpr (std::is_same_v<T, BSTR>)
            SysFreeString(value_);
        else if constexpr (IsInterfacePointer<T>)
            if (value_ != nullptr) value_->Release();
    }
    T* operator&() { return &value_; }
    const T& get() const { return value_; }

private:
    T value_{};
};

// ------------------------------------------------------------ value objects

// The component getters of each value interface, in the order of its
// components, which is the order of the record type's members.
template <class V>
struct ValueInterface;
#define NORWEL_COMPONENT_GETTER(Type, Name) &Interface::get_##Name,
#define NORWEL_COMPONENT_NAME(Type, Name) #Name,
#define NORWEL_VALUE_INTERFACE(Class, Components)                                                  \
    template <>                                                                                    \
    struct ValueInterface<Class> {                                                                 \
        using Interface = I##Class;                                                                \
        static constexpr auto getters = std::tuple{Components(NORWEL_COMPONENT_GETTER)};           \
        static constexpr const char* names[] = {Components(NORWEL_COMPONENT_NAME)};                \
    };
NORWEL_VALUE_INTERFACE(FloatVector2D, NORWEL_FLOAT_VECTOR_2D_COMPONENTS)
NORWEL_VALUE_INTERFACE(FloatVector3D, NORWEL_FLOAT_VECTOR_3D_COMPONENTS)
NORWEL_VALUE_INTERFACE(RangeFloat, NORWEL_RANGE_FLOAT_COMPONENTS)
NORWEL_VALUE_INTERFACE(RectangleFloat, NORWEL_RECTANGLE_FLOAT_COMPONENTS)
NORWEL_VALUE_INTERFACE(RectangleInt, NORWEL_RECTANGLE_INT_COMPONENTS)
NORWEL_VALUE_INTERFACE(Size2DFloat, NORWEL_SIZE_2D_FLOAT_COMPONENTS)
NORWEL_VALUE_INTERFACE(Size2DInt, NORWEL_SIZE_2D_INT_COMPONENTS)
NORWEL_VALUE_INTERFACE(TransformationMatrix2D, NORWEL_TRANSFORMATION_MATRIX_2D_COMPONENTS)
#undef NORWEL_VALUE_INTERFACE
#undef NORWEL_COMPONENT_NAME
#undef NORWEL_COMPONENT_GETTER

// True when the components of V's interface are its members, in member
// order, spelt alike but for case ("X" and "x").
template <class V>
constexpr bool ComponentsMatchMembers() {
    constexpr auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    bool same = std::size(ValueInterface<V>::names) == FieldCount<V>;
    std::size_t k = 0;
    ForEachField<V>([&](const auto& field) {
        if (k < std::size(ValueInterface<V>::names)) {
            const std::string_view a = ValueInterface<V>::names[k], b = field.name;
            same = same && a.size() == b.size();
            for (std::size_t i = 0; same && i < a.size(); ++i) same = lower(a[i]) == lower(b[i]);
        }
        ++k;
    });
    return same;
}

template <class V>
V ReadValueObject(typename ValueInterface<V>::Interface* object) {
    static_assert(ComponentsMatchMembers<V>(),
                  "the value type's members differ from the interface's components");
    RequireObject(object);
    V value;
    [&]<std::size_t... i>(std::index_sequence<i...>) {
        (Check((object->*std::get<i>(ValueInterface<V>::getters))(
             &(value.*std::get<i>(FieldsOf<V>::list).member))),
         ...);
    }
    (std::make_index_sequence<FieldCount<V>>{});
    return value;
}

// ------------------------------------------------------------ enumerations

template <class E>
E ToEnumeration(int value) {
    if (value < 0 || value > EnumTraits<E>::max)
        throw std::runtime_error(std::string("Illegal ") + EnumTraits<E>::name);
    return static_cast<E>(value);
}

// ------------------------------------------------------------ COM to record

// One plain COM value into the record's type.
template <class T, class Com>
T FromComValue(const Com& value) {
    if constexpr (std::is_same_v<Com, BSTR>) {
        static_assert(std::is_same_v<T, std::string>);
        return BstrToUtf8(value);
    } else if constexpr (std::is_same_v<T, TimePoint>) {
        static_assert(std::is_same_v<Com, DATE>);
        return FromOleDate(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        static_assert(std::is_same_v<Com, VARIANT_BOOL>);
        return value == VARIANT_TRUE;  // 1 is not true
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(std::is_same_v<Com, int>);
        return ToEnumeration<T>(value);
    } else if constexpr (IsInterfacePointer<Com>) {
        static_assert(std::is_same_v<typename ValueInterface<T>::Interface*, Com>);
        return ReadValueObject<T>(value);
    } else {
        static_assert(std::is_same_v<T, Com>);
        return value;
    }
}

// Reads one property into its field: a plain value always, an optional value
// only when the object's has-value answer is VARIANT_TRUE (get_Value is not
// called otherwise).
template <class Obj, class I, class Arg, class T>
void ReadProperty(Obj* object, HRESULT (I::*get)(Arg*), T& field) {
    OutValue<Arg> value;
    Check((object->*get)(&value));
    if constexpr (IsOptional<T>) {
        static_assert(IsInterfacePointer<Arg>);
        using Optional = std::remove_pointer_t<Arg>;
        RequireObject(value.get());
        VARIANT_BOOL hasValue = VARIANT_FALSE;
        Check(value.get()->get_HasValue(&hasValue));
        if (hasValue != VARIANT_TRUE) return;
        OutValue<typename Optional::ValueType> inner;
        Check(value.get()->get_Value(&inner));
        field = FromComValue<typename T::value_type>(inner.get());
    } else {
        field = FromComValue<T>(value.get());
    }
}

// ------------------------------------------------------------ record to COM

// The setter argument for a plain field, owning what it allocates.
template <class Arg, class T>
auto ToComArgument(const T& value) {
    if constexpr (std::is_same_v<Arg, BSTR>) {
        return Utf8Bstr(value);
    } else if constexpr (std::is_same_v<T, TimePoint>) {  // DATE is a double too
        static_assert(std::is_same_v<Arg, DATE>);
        return ToOleDate(value);
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<int>(value);
    } else if constexpr (IsInterfacePointer<Arg>) {
        return CreateValueObject(value);
    } else {
        static_assert(std::is_same_v<Arg, T>);
        return value;
    }
}

// The optional-value object for a present optional field.
template <class Arg, class T>
ATL::CComPtr<std::remove_pointer_t<Arg>> ToComOptional(const T& value) {
    using Optional = std::remove_pointer_t<Arg>;
    using Inner = typename Optional::ValueType;
    if constexpr (std::is_same_v<Inner, BSTR>) {
        const auto text = Utf8Bstr(value);
        return CreateOptionalValue<Optional>(static_cast<BSTR>(text));
    } else if constexpr (std::is_same_v<Inner, VARIANT_BOOL>) {
        return CreateOptionalValue<Optional>(value ? VARIANT_TRUE : VARIANT_FALSE);
    } else if constexpr (std::is_same_v<T, TimePoint>) {  // DATE is a double too
        static_assert(std::is_same_v<Inner, DATE>);
        return CreateOptionalValue<Optional>(ToOleDate(value));
    } else if constexpr (IsInterfacePointer<Inner>) {
        return CreateOptionalValueObject(value);
    } else {
        static_assert(std::is_same_v<Inner, T>);
        return CreateOptionalValue<Optional>(value);
    }
}

// Writes one field through its setter; an empty optional calls no setter.
template <class Obj, class I, class Arg, class T>
void WriteProperty(Obj* object, HRESULT (I::*put)(Arg), const T& field) {
    if constexpr (IsOptional<T>) {
        if (!field) return;
        const auto argument = ToComOptional<Arg>(*field);
        Check((object->*put)(argument));
    } else {
        const auto argument = ToComArgument<Arg>(field);
        Check((object->*put)(argument));
    }
}

// ------------------------------------------------------------ sections and tables

// Fetches one of the root's sections or lists; it must come back.
template <class Child>
ATL::CComPtr<Child> GetChild(IMetadata* root, HRESULT (IMetadata::*get)(Child**)) {
    RequireObject(root);
    auto child = ComMethod(root, get).GetInterface();
    RequireObject(child.p);
    return child;
}

// Every record structure with its COM interface and the server's property
// table: X(Interface, Record, Table).  Element types come before the
// structures that list them.
#define NORWEL_METADATA_RECORD_TABLES(X)                                                           \
    X(IIdentification, Identification, NORWEL_IDENTIFICATION_PROPERTIES)                           \
    X(IInstrument, Instrument, NORWEL_INSTRUMENT_PROPERTIES)                                       \
    X(IAcquisition, Acquisition, NORWEL_ACQUISITION_PROPERTIES)                                    \
    X(IOpticsItem, OpticsItem, NORWEL_OPTICS_ITEM_PROPERTIES)                                      \
    X(IOptics, Optics, NORWEL_OPTICS_PROPERTIES)                                                   \
    X(IAuxiliarySettingsA, AuxiliarySettingsA, NORWEL_AUXILIARY_SETTINGS_A_PROPERTIES)             \
    X(IStage, Stage, NORWEL_STAGE_PROPERTIES)                                                      \
    X(IScan, Scan, NORWEL_SCAN_PROPERTIES)                                                         \
    X(IAuxiliarySettingsB, AuxiliarySettingsB, NORWEL_AUXILIARY_SETTINGS_B_PROPERTIES)             \
    X(IResultDescription, ResultDescription, NORWEL_RESULT_DESCRIPTION_PROPERTIES)                 \
    X(ISample, Sample, NORWEL_SAMPLE_PROPERTIES)                                                   \
    X(IGasInjectionSystemItem, GasInjectionSystemItem,                                             \
      NORWEL_GAS_INJECTION_SYSTEM_ITEM_PROPERTIES)                                                 \
    X(IGasInjectionSystem, GasInjectionSystem, NORWEL_GAS_INJECTION_SYSTEM_PROPERTIES)             \
    X(IDetector, Detector, NORWEL_DETECTOR_PROPERTIES)                                             \
    X(IScanningDetector, ScanningDetector, NORWEL_SCANNING_DETECTOR_PROPERTIES)                    \
    X(IAnalyticalDetector, AnalyticalDetector, NORWEL_ANALYTICAL_DETECTOR_PROPERTIES)              \
    X(IImagingDetectorItem, ImagingDetectorItem, NORWEL_IMAGING_DETECTOR_ITEM_PROPERTIES)          \
    X(IImagingDetector, ImagingDetector, NORWEL_IMAGING_DETECTOR_PROPERTIES)

// The ten sections, each named like its getter on the root: X(Section).
#define NORWEL_METADATA_SECTIONS(X)                                                                \
    X(Identification)                                                                              \
    X(Instrument)                                                                                  \
    X(Acquisition)                                                                                 \
    X(Optics)                                                                                      \
    X(AuxiliarySettingsA)                                                                          \
    X(Stage)                                                                                       \
    X(Scan)                                                                                        \
    X(AuxiliarySettingsB)                                                                          \
    X(ResultDescription)                                                                           \
    X(Sample)

// ------------------------------------------------------------ order checks

// True when the fields of S carry the properties of a server table (names and
// numbers NN of its rows) position by position: field k, counted from the
// first property S adds (05 for a detector kind, else 01), is property NN
// under the same name.  SpectrumBeginEnergy is no COM property.
template <class S, std::size_t N>
constexpr bool MatchesTable(const char* const (&names)[N], const int (&numbers)[N]) {
    constexpr bool detectorKind = std::is_base_of_v<Detector, S> && !std::is_same_v<Detector, S>;
    constexpr int first = detectorKind ? 1 + static_cast<int>(FieldCount<Detector>) : 1;
    constexpr std::size_t extra = std::is_same_v<S, AnalyticalDetector> ? 1 : 0;
    bool same = N + extra == FieldCount<S>;
    std::size_t k = 0;
    ForEachField<S>([&](const auto& field) {
        if (k < N)
            same = same && numbers[k] == first + static_cast<int>(k) &&
                   std::string_view(names[k]) == std::string_view(field.name);
        ++k;
    });
    return same;
}

}  // namespace Norwel::MetadataLib::Conversion::Com::Detail
