/*
 * Expands the NORWEL_VALUE_CLASSES list so that each value class gets three things: a plain
 * component structure with defaulted equality, a COM object that holds one such structure and
 * serves a getter and a setter per component, and a ValueClass specialization. The interface codec
 * in server_support.h uses that specialization to read a foreign object and to create the object
 * it hands out. Each getter and setter runs through ServerCall, so it counts as one server call
 * and can take a planned failure.
 */
#pragma once
// The value classes of NorwelComTypesLib (FloatVector2D ... TransformationMatrix2D):
// each holds its components as a plain structure.

#include "platform/norwel_metadata/server_support.h"

namespace NorwelMetadataServers::detail {

// Fields are value-initialized, so a new value object starts with every component at zero.
#define NORWEL_VALUE_FIELD(Type, Name) Type Name{};
// Components are read in list order, and the first failing getter ends the read with its HRESULT
// while earlier components stay written in `to`; this is why Property::Put loads into a fresh
// value and stores it only on success.
#define NORWEL_VALUE_READ(Type, Name)                                                              \
    if (FAILED(hr = from->get_##Name(&to.Name))) return hr;
// Getters refuse a null out-pointer with E_POINTER before touching anything, and setters store the
// component as given with no checks.
#define NORWEL_VALUE_METHODS(Type, Name)                                                           \
    HRESULT get_##Name(Type* out) override {                                                       \
        return ServerCall({kName, u"get_" #Name}, [&] {                                            \
            if (out == nullptr) return Refuse(E_POINTER, kNullPointer);                            \
            *out = value.Name;                                                                     \
            return S_OK;                                                                           \
        });                                                                                        \
    }                                                                                              \
    HRESULT put_##Name(Type in) override {                                                         \
        return ServerCall({kName, u"put_" #Name}, [&] {                                            \
            value.Name = in;                                                                       \
            return S_OK;                                                                           \
        });                                                                                        \
    }

// Read copies component values only; it keeps no pointer to `from` and takes no reference on it.
#define NORWEL_VALUE_SERVER(Class, Components, iid, clsid)                                         \
    struct Class##Value {                                                                          \
        Components(NORWEL_VALUE_FIELD) friend bool operator==(const Class##Value&,                 \
                                                              const Class##Value&) = default;      \
    };                                                                                             \
    class Class##Object : public ObjectRoot, public ATL::IDispatchImpl<I##Class> {                 \
    public:                                                                                        \
        using ComInterfaces = ATL::InterfaceList<I##Class, IDispatch>;                             \
        static constexpr const char16_t* kName = kInterfaceName<I##Class>;                         \
        Components(NORWEL_VALUE_METHODS) Class##Value value;                                       \
    };                                                                                             \
    template <>                                                                                    \
    struct ValueClass<I##Class> {                                                                  \
        using Value = Class##Value;                                                                \
        using Object = Class##Object;                                                              \
        static HRESULT Read(I##Class* from, Value& to) noexcept {                                  \
            HRESULT hr = S_OK;                                                                     \
            Components(NORWEL_VALUE_READ) return hr;                                               \
        }                                                                                          \
    };

NORWEL_VALUE_CLASSES(NORWEL_VALUE_SERVER)

#undef NORWEL_VALUE_SERVER
#undef NORWEL_VALUE_METHODS
#undef NORWEL_VALUE_READ
#undef NORWEL_VALUE_FIELD

}  // namespace NorwelMetadataServers::detail
