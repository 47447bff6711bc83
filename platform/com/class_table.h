#pragma once
// The in-process class table behind CoCreateInstance.  A server registers each class
// with a static object in one of its translation units:
//
//   static const ComClassRegistration reg{CLSID_Metadata, &CreateMetadata};
//
// where the creator has the shape of IClassFactory::CreateInstance:
//   HRESULT CreateMetadata(IUnknown* outer, REFIID iid, void** object);
// (ATL::CreateComObject<T> in atl.h is one, for a class T built with CComObject).
// The table lives in a function-local static, so registration order does not matter.
// Classes are found only here: nothing is loaded from a file, a path or a variable.

#include "platform/com/unknown.h"

using ComClassCreator = HRESULT (*)(IUnknown* outer, REFIID iid, void** object);

class ComClassRegistration {
public:
    // Registering the same class twice is a programming error and aborts.
    ComClassRegistration(REFCLSID clsid, ComClassCreator creator);
    ~ComClassRegistration();
    ComClassRegistration(const ComClassRegistration&) = delete;
    ComClassRegistration& operator=(const ComClassRegistration&) = delete;

private:
    CLSID clsid_;
};

struct IClassFactory : IUnknown {
    NORWEL_INTERFACE_ID(IClassFactory, "00000001-0000-0000-C000-000000000046");
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};
inline constexpr IID IID_IClassFactory = IClassFactory::IID_;

// *object is set to null first.  E_POINTER for a null out-pointer, CO_E_NOTINITIALIZED
// off any apartment, REGDB_E_CLASSNOTREG for a class not in the table or a context
// without in-process servers; otherwise the creator's answer.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) noexcept;
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid,
                         void** object) noexcept;

namespace comrt {
bool IsClassRegistered(REFCLSID clsid) noexcept;
}
