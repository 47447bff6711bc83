/*
 * Declares the COM interfaces of the NorwelComTypesLib value library from X-macro tables, so each
 * interface is described once and then expanded into a declaration, its ID constants, and a global
 * using-declaration. Each value-class row becomes an I-prefixed IDispatch interface with an IID_
 * constant and a CLSID_ constant. Each optional-interface row becomes an interface with a
 * `ValueType` alias and an IID_ constant. The value interfaces are expanded first because several
 * optional interfaces take pointers to them. Interfaces have protected destructors, so callers
 * release them through their reference counts rather than deleting them.
 */
#pragma once
// The maker's value type library NorwelComTypesLib: small value objects (vectors,
// ranges, rectangles, sizes, a 2-D transformation matrix) and the optional-value
// interfaces that the metadata sections take and hand out.
//
// Every interface is a dual interface (derives from IDispatch).  A value interface
// has one property per component, getter then setter, in the order of its table
// below.  An optional-value interface offers get_HasValue, get_Value, put_Value;
// `ValueType` names the type that get_Value hands out and put_Value takes.
//
// The names are also visible outside the namespace (using-declarations at the end),
// so `IFloatVector3D` and `NorwelComTypesLib::IFloatVector3D` are the same interface.

#include "platform/com/com.h"

// Components of the value interfaces: V(type, Name) gives get_Name / put_Name.
#define NORWEL_FLOAT_VECTOR_2D_COMPONENTS(V) V(double, X) V(double, Y)
// The three-dimensional vector extends the 2-D list with Z, giving the methods get_X, put_X,
// get_Y, put_Y, get_Z, put_Z in that order. Component order here fixes the vtable slot order, so
// reordering or inserting an entry changes the binary layout the other side expects.
#define NORWEL_FLOAT_VECTOR_3D_COMPONENTS(V) V(double, X) V(double, Y) V(double, Z)
// The float range uses double for Begin and End, and Begin is always declared before End.
#define NORWEL_RANGE_FLOAT_COMPONENTS(V) V(double, Begin) V(double, End)
// The integer range has the same component order as the float range but uses int.
#define NORWEL_RANGE_INT_COMPONENTS(V) V(int, Begin) V(int, End)
// A rectangle is described by its four edges, not by an origin and a size, and the edges are
// declared in the order Left, Top, Right, Bottom.
#define NORWEL_RECTANGLE_FLOAT_COMPONENTS(V)                                                       \
    V(double, Left) V(double, Top) V(double, Right) V(double, Bottom)
// The integer rectangle has the same edge order as RectangleFloat, so the two interfaces differ
// only in component type.
#define NORWEL_RECTANGLE_INT_COMPONENTS(V) V(int, Left) V(int, Top) V(int, Right) V(int, Bottom)
// A size has only extents, declared as Width then Height, and carries no position.
#define NORWEL_SIZE_2D_FLOAT_COMPONENTS(V) V(double, Width) V(double, Height)
// The integer size has the same order as Size2DFloat but uses int.
#define NORWEL_SIZE_2D_INT_COMPONENTS(V) V(int, Width) V(int, Height)
// Row-major 2x3 affine matrix: x' = M11 x + M21 y + OffsetX, y' = M12 x + M22 y + OffsetY.
#define NORWEL_TRANSFORMATION_MATRIX_2D_COMPONENTS(V)                                              \
    V(double, M11)                                                                                 \
    V(double, M12) V(double, M21) V(double, M22) V(double, OffsetX) V(double, OffsetY)

// The value classes: V(Name, components, interface id, class id).
#define NORWEL_VALUE_CLASSES(V)                                                                    \
    V(FloatVector2D, NORWEL_FLOAT_VECTOR_2D_COMPONENTS, "C3D34613-8189-4151-B92E-57F7386777D0",    \
      "82855241-6047-43EE-8CDF-A892D716CC7F")                                                      \
    V(FloatVector3D, NORWEL_FLOAT_VECTOR_3D_COMPONENTS, "BFC54F7A-88DE-4EA8-A5F7-AE4627985B4B",    \
      "CD4B32DD-5031-4F29-895F-DEBD6822E746")                                                      \
    V(RangeFloat, NORWEL_RANGE_FLOAT_COMPONENTS, "99B4B5D8-47E7-4AFC-A024-680CBDE5761B",           \
      "A10244B5-916C-4D1F-9711-06BC95C7DFC3")                                                      \
    V(RangeInt, NORWEL_RANGE_INT_COMPONENTS, "F3C2CFF7-CFDE-4842-9A19-DED460E2BAC5",               \
      "96DE4772-75A0-4A11-AF23-3A04A2DEA03D")                                                      \
    V(RectangleFloat, NORWEL_RECTANGLE_FLOAT_COMPONENTS, "073BB467-C2B2-462C-BBF5-BC710977EB92",   \
      "7C501DC9-328E-4F3B-AAC8-543D91709D67")                                                      \
    V(RectangleInt, NORWEL_RECTANGLE_INT_COMPONENTS, "5DD217C2-7390-47C4-96A8-0E64F264FA18",       \
      "A6F675B0-803F-40AE-A4E3-60D89F92B5DF")                                                      \
    V(Size2DFloat, NORWEL_SIZE_2D_FLOAT_COMPONENTS, "52C6345A-BC86-4226-9F0F-FA9DB190EBA2",        \
      "B0F7C922-D6EA-453A-A3B4-8EF3F5B3EF0C")                                                      \
    V(Size2DInt, NORWEL_SIZE_2D_INT_COMPONENTS, "0C0C290F-E05C-49D1-BF0C-FDB2C033BAA6",            \
      "CF088B0B-1867-4C53-8DAF-6BA0268CDFBC")                                                      \
    V(TransformationMatrix2D, NORWEL_TRANSFORMATION_MATRIX_2D_COMPONENTS,                          \
      "F22AC100-3BF7-42E0-A12D-E0D937D370E2", "A2C05F96-E0DC-4C77-B819-56FD1AF851BB")

// The optional-value interfaces: O(Name, value type, interface id).
#define NORWEL_OPTIONAL_INTERFACES(O)                                                              \
    O(IOptionalString, BSTR, "A01CDE96-783F-414A-AD6D-9C1037511C7A")                               \
    O(IOptionalInt, int, "96B283F1-51A7-44B9-868C-E9E1A93C5824")                                   \
    O(IOptionalFloat, double, "3E69BAE1-8CB1-4CA2-A649-0B9346319E21")                              \
    O(IOptionalBool, VARIANT_BOOL, "CB4B283B-73B8-4E2C-B40B-56272F592A46")                         \
    O(IOptionalDate, DATE, "BA4CFF76-853C-433A-A70C-6E4B61218F22")                                 \
    O(IOptionalGuid, GUID, "4BBC6F7A-73D0-43B7-A0E1-E213A7A93AC8")                                 \
    O(IOptionalFloatVector2D, IFloatVector2D*, "F678DA42-43FC-44E3-A0FE-BFCFDE0AA15F")             \
    O(IOptionalRangeFloat, IRangeFloat*, "88C12887-8860-4AC3-823C-09D5C4CF9333")                   \
    O(IOptionalSize2DFloat, ISize2DFloat*, "07B375D5-E18B-4E3C-839B-273F90D618DA")                 \
    O(IOptionalRectangleFloat, IRectangleFloat*, "B24E3AA4-4D85-4971-9811-96921B46C577")           \
    O(IOptionalTransformationMatrix2D, ITransformationMatrix2D*,                                   \
      "5633A4AF-DAA9-4AAE-B602-0B75004023A5")

namespace NorwelComTypesLib {

// This is the type-library ID. It is built with MakeGuid and kept constexpr, so the string is
// parsed in a constant context.
inline constexpr GUID LIBID_NorwelComTypesLib = MakeGuid("70F82CA5-1F21-4C67-A8AF-34230162D661");
// The major and minor versions form the library version 1.0 that goes with
// LIBID_NorwelComTypesLib.
inline constexpr WORD NorwelComTypesLibMajorVersion = 1;
inline constexpr WORD NorwelComTypesLibMinorVersion = 0;

// For each component, this expands to a getter that writes through an out pointer and then a
// setter that takes the value. Each component therefore takes two consecutive slots. For example,
// FloatVector2D gets get_X, put_X, get_Y, put_Y.
#define NORWEL_VALUE_COMPONENT_METHODS(Type, Name)                                                 \
    virtual HRESULT get_##Name(Type* value) = 0;                                                   \
    virtual HRESULT put_##Name(Type value) = 0;

// Builds the interface for one table row on top of IDispatch. The members are public by struct
// default, and the `protected :` after the component methods makes only the destructor protected.
// IID_I##Class copies the ID that NORWEL_INTERFACE_ID attaches to the interface, and CLSID_##Class
// is parsed from the fourth argument.
#define NORWEL_DECLARE_VALUE_INTERFACE(Class, Components, iid, clsid)                              \
    struct I##Class : IDispatch {                                                                  \
        NORWEL_INTERFACE_ID(I##Class, iid);                                                        \
        Components(NORWEL_VALUE_COMPONENT_METHODS) protected : ~I##Class() = default;              \
    };                                                                                             \
    inline constexpr IID IID_I##Class = I##Class::IID_;                                            \
    inline constexpr CLSID CLSID_##Class = MakeGuid(clsid);

// This expands nine interfaces, nine IIDs and nine CLSIDs. It has to come before the
// optional-interface expansion, because IOptionalFloatVector2D, IOptionalRangeFloat,
// IOptionalSize2DFloat, IOptionalRectangleFloat and IOptionalTransformationMatrix2D use pointers
// to these interfaces as their ValueType.
NORWEL_VALUE_CLASSES(NORWEL_DECLARE_VALUE_INTERFACE)

#undef NORWEL_DECLARE_VALUE_INTERFACE
#undef NORWEL_VALUE_COMPONENT_METHODS

#define NORWEL_DECLARE_OPTIONAL_INTERFACE(Name, Type, iid)                                         \
    struct Name : IDispatch {                                                                      \
        NORWEL_INTERFACE_ID(Name, iid);                                                            \
        using ValueType = Type;                                                                    \
        virtual HRESULT get_HasValue(VARIANT_BOOL* hasValue) = 0;                                  \
        virtual HRESULT get_Value(ValueType* value) = 0;                                           \
        virtual HRESULT put_Value(ValueType value) = 0;                                            \
                                                                                                   \
    protected:                                                                                     \
        ~Name() = default;                                                                         \
    };                                                                                             \
    inline constexpr IID IID_##Name = Name::IID_;

NORWEL_OPTIONAL_INTERFACES(NORWEL_DECLARE_OPTIONAL_INTERFACE)

#undef NORWEL_DECLARE_OPTIONAL_INTERFACE

// The maker's own optional-text class (the only optional value it serves itself).
inline constexpr CLSID CLSID_OptionalString = MakeGuid("ABE07BAD-C2C4-40F9-9E39-A94332798826");

}  // namespace NorwelComTypesLib

// Re-exports each value interface together with its IID_ and CLSID_ constants, so code outside the
// namespace can use them unqualified. The Components argument is accepted only to match the
// table's row shape and is ignored.
#define NORWEL_USING_VALUE_CLASS(Class, Components, iid, clsid)                                    \
    using NorwelComTypesLib::I##Class;                                                             \
    using NorwelComTypesLib::IID_I##Class;                                                         \
    using NorwelComTypesLib::CLSID_##Class;
// This expansion runs outside the namespace, after the interfaces are declared, so each
// using-declaration names an entity that already exists.
NORWEL_VALUE_CLASSES(NORWEL_USING_VALUE_CLASS)
#undef NORWEL_USING_VALUE_CLASS

#define NORWEL_USING_OPTIONAL_INTERFACE(Name, Type, iid)                                           \
    using NorwelComTypesLib::Name;                                                                 \
    using NorwelComTypesLib::IID_##Name;
NORWEL_OPTIONAL_INTERFACES(NORWEL_USING_OPTIONAL_INTERFACE)
#undef NORWEL_USING_OPTIONAL_INTERFACE

using NorwelComTypesLib::CLSID_OptionalString;
using NorwelComTypesLib::LIBID_NorwelComTypesLib;
