#pragma once
// Type information: type libraries registered in process by LIBID and version,
// the descriptions of their interfaces and functions, and the lookups that
// event sinks use (LoadRegTypeLib, ITypeLib::GetTypeInfoOfGuid, the
// function-info lookup by DISPID, a cached type-information holder).
//
// A server describes its library with comrt::TypeLibDescription and registers it with
// a static object, as classes are registered:
//
//   static const comrt::TypeLibRegistration lib{&DescribeMyLibrary};
//
// Libraries exist only in this table; nothing is read from files.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"

using HREFTYPE = DWORD;

// Type-description codes beyond the variant codes.
inline constexpr VARTYPE VT_PTR = 26;

enum TYPEKIND : int {
    TKIND_ENUM = 0,
    TKIND_RECORD,
    TKIND_MODULE,
    TKIND_INTERFACE,
    TKIND_DISPATCH,
    TKIND_COCLASS,
    TKIND_ALIAS
};
enum CALLCONV : int { CC_FASTCALL = 0, CC_CDECL = 1, CC_PASCAL = 2, CC_STDCALL = 4 };
enum FUNCKIND : int {
    FUNC_VIRTUAL = 0,
    FUNC_PUREVIRTUAL = 1,
    FUNC_NONVIRTUAL = 2,
    FUNC_STATIC = 3,
    FUNC_DISPATCH = 4
};
enum INVOKEKIND : int {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
    INVOKE_PROPERTYPUTREF = 8
};

// A type: a variant code, VT_PTR / VT_SAFEARRAY with the pointee or element
// type in lptdesc, or VT_USERDEFINED with the type's handle in hreftype.
struct TYPEDESC {
    union {
        TYPEDESC* lptdesc;
        HREFTYPE hreftype;
    };
    VARTYPE vt;
};

struct ELEMDESC {
    TYPEDESC tdesc;
    USHORT wParamFlags;  // PARAMFLAG_*
};

inline constexpr USHORT PARAMFLAG_NONE = 0;
inline constexpr USHORT PARAMFLAG_FIN = 0x1;
inline constexpr USHORT PARAMFLAG_FOUT = 0x2;
inline constexpr USHORT PARAMFLAG_FRETVAL = 0x8;

struct FUNCDESC {
    MEMBERID memid;
    ELEMDESC* lprgelemdescParam;
    FUNCKIND funckind;
    INVOKEKIND invkind;
    CALLCONV callconv;
    SHORT cParams;
    SHORT oVft;
    ELEMDESC elemdescFunc;  // the result
};

struct TYPEATTR {
    GUID guid;
    TYPEKIND typekind;
    WORD cFuncs;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    TYPEDESC tdescAlias;  // for TKIND_ALIAS
};

struct ITypeLib;

struct ITypeInfo : IUnknown {
    NORWEL_INTERFACE_ID(ITypeInfo, "00020401-0000-0000-C000-000000000046");

    // Descriptions stay valid until the matching Release*; they belong to the type info.
    virtual HRESULT GetTypeAttr(TYPEATTR** attributes) = 0;
    virtual void ReleaseTypeAttr(TYPEATTR* attributes) = 0;
    virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** description) = 0;
    virtual void ReleaseFuncDesc(FUNCDESC* description) = 0;
    // names[0] is the member's name, then its parameters' names.
    virtual HRESULT GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) = 0;
    virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
    virtual HRESULT GetRefTypeInfo(HREFTYPE reference, ITypeInfo** info) = 0;
    virtual HRESULT GetContainingTypeLib(ITypeLib** library, UINT* index) = 0;

protected:
    ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
    NORWEL_INTERFACE_ID(ITypeLib, "00020402-0000-0000-C000-000000000046");

    virtual UINT GetTypeInfoCount() = 0;
    virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** info) = 0;
    virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;

protected:
    ~ITypeLib() = default;
};

inline constexpr IID IID_ITypeInfo = ITypeInfo::IID_;
inline constexpr IID IID_ITypeLib = ITypeLib::IID_;

// The registered library with this LIBID and major version whose minor version is
// the highest not below `minor`; TYPE_E_LIBNOTREGISTERED when there is none.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid,
                       ITypeLib** library) noexcept;

namespace comrt {

// The type of a parameter or result, as a library describes it.
struct ElementType {
    VARTYPE vt = VT_VOID;
    VARTYPE inner = VT_EMPTY;  // VT_PTR / VT_SAFEARRAY: the pointee or element code
    GUID userType{};           // VT_USERDEFINED (or an inner VT_USERDEFINED): the type's GUID
};
inline ElementType Type(VARTYPE vt) { return {vt, VT_EMPTY, {}}; }
inline ElementType PointerTo(VARTYPE vt) { return {VT_PTR, vt, {}}; }
inline ElementType SafeArrayOf(VARTYPE vt) { return {VT_SAFEARRAY, vt, {}}; }
inline ElementType UserType(REFGUID type) { return {VT_USERDEFINED, VT_EMPTY, type}; }
inline ElementType PointerToUserType(REFGUID type) { return {VT_PTR, VT_USERDEFINED, type}; }

struct ParameterDescription {
    std::u16string name;
    ElementType type;
    USHORT flags = PARAMFLAG_FIN;
};

struct FunctionDescription {
    MEMBERID id = 0;
    std::u16string name;
    std::vector<ParameterDescription> params;
    ElementType result = Type(VT_VOID);
    CALLCONV callconv = CC_STDCALL;
    INVOKEKIND invkind = INVOKE_FUNC;
    FUNCKIND funckind = FUNC_DISPATCH;
};

struct TypeInfoDescription {
    GUID guid{};
    std::u16string name;
    TYPEKIND kind = TKIND_DISPATCH;
    std::vector<FunctionDescription> functions;
    ElementType alias;  // TKIND_ALIAS
};

struct TypeLibDescription {
    GUID libid{};
    WORD major = 1;
    WORD minor = 0;
    std::u16string name;
    std::vector<TypeInfoDescription> types;
};

using TypeLibDescriber = TypeLibDescription (*)();

class TypeLibRegistration {
public:
    // The describer runs once, on the first LoadRegTypeLib that picks this library.
    explicit TypeLibRegistration(TypeLibDescriber describe);
    ~TypeLibRegistration();
    TypeLibRegistration(const TypeLibRegistration&) = delete;
    TypeLibRegistration& operator=(const TypeLibRegistration&) = delete;
};

// What the function-info lookup yields for one function: its calling
// convention, result code and up to eight parameter codes, each resolved to a
// variant code (pointer -> VT_BYREF | pointee, safe array -> VT_ARRAY | element,
// user-defined -> the type it stands for: an enum is VT_I4, an alias its type).
inline constexpr int kMaxFuncInfoParams = 8;
struct FuncInfo {
    CALLCONV cc = CC_STDCALL;
    VARTYPE vtReturn = VT_EMPTY;
    SHORT nParams = 0;
    VARTYPE pVarTypes[kMaxFuncInfoParams] = {};
};

// Looks the member id up among the type's functions.  DISP_E_MEMBERNOTFOUND for
// an unknown id, E_INVALIDARG for a function with more than eight parameters.
HRESULT GetFuncInfoFromId(ITypeInfo* info, DISPID id, FuncInfo& out) noexcept;

// The type information of one interface of one library version, loaded on first
// use under the module's static-data lock and kept for the process.
class TypeInfoHolder {
public:
    TypeInfoHolder(REFGUID libid, WORD major, WORD minor, REFIID iid) noexcept
        : libid_(libid), iid_(iid), major_(major), minor_(minor) {}
    ~TypeInfoHolder();
    TypeInfoHolder(const TypeInfoHolder&) = delete;
    TypeInfoHolder& operator=(const TypeInfoHolder&) = delete;

    // *info gets a reference of its own.
    HRESULT GetTI(LCID lcid, ITypeInfo** info) noexcept;
    // The IDispatch members served from the type information.
    HRESULT GetTypeInfoCount(UINT* count) noexcept;
    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) noexcept;
    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) noexcept;
    HRESULT GetFuncInfoFromId(DISPID id, FuncInfo& out) noexcept;

private:
    GUID libid_;
    IID iid_;
    WORD major_, minor_;
    std::atomic<ITypeInfo*> info_{nullptr};
};

}  // namespace comrt
