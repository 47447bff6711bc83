/*
 * Keeps the process-wide map from CLSID to creator function that ComClassRegistration objects fill
 * and empty. CoCreateInstance, CoGetClassObject and IsClassRegistered all look up classes in it.
 * Lookups copy the creator out under the mutex and call it after the lock is released.
 * CoGetClassObject wraps the found creator in a new CClassFactory whose CreateInstance forwards to
 * it.
 */
#include "platform/com/class_table.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/com/apartment.h"
#include "platform/com/atl.h"

namespace {

// The mutex guards every read and write of creators.
struct ClassTable {
    std::mutex mutex;
    std::unordered_map<CLSID, ComClassCreator> creators;
};

// Built on first use and never destroyed, so registrations in any translation unit
// and their destruction at exit are safe in any order.
ClassTable& Table() {
    static ClassTable* table = new ClassTable;
    return *table;
}

// Returns a copy of the creator, or null, so callers invoke it outside the lock.
ComClassCreator Find(REFCLSID clsid) noexcept {
    ClassTable& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.creators.find(clsid);
    return it == table.creators.end() ? nullptr : it->second;
}

// The class object CoGetClassObject hands out: a factory over one creator.
class CClassFactory : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                      public IClassFactory {
public:
    using ComInterfaces = ATL::InterfaceList<IClassFactory>;
    // Set by CoGetClassObject right after construction, before the factory is handed out.
    ComClassCreator creator = nullptr;

    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        return creator(outer, iid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            ATL::AtlModule().Lock();
        else
            ATL::AtlModule().Unlock();
        return S_OK;
    }
};

}  // namespace

ComClassRegistration::ComClassRegistration(REFCLSID clsid, ComClassCreator creator)
    : clsid_(clsid) {
    ClassTable& table = Table();
    std::lock_guard lock(table.mutex);
    // emplace refuses a CLSID already present; that case and a null creator print the CLSID's
    // first field in hex and abort.
    if (creator == nullptr || !table.creators.emplace(clsid, creator).second) {
        std::fprintf(stderr, "COM class registered twice or without a creator: %08X\n",
                     static_cast<unsigned>(clsid.Data1));
        std::abort();
    }
}

ComClassRegistration::~ComClassRegistration() {
    ClassTable& table = Table();
    std::lock_guard lock(table.mutex);
    table.creators.erase(clsid_);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!comrt::ComUsableOnThisThread()) return CO_E_NOTINITIALIZED;
    // A context without the in-process bits is reported as not registered.
    if ((context & CLSCTX_INPROC) == 0) return REGDB_E_CLASSNOTREG;
    ComClassCreator creator = Find(clsid);
    if (creator == nullptr) return REGDB_E_CLASSNOTREG;
    const HRESULT hr = creator(outer, iid, object);
    // A creator that fails but still wrote an object has it released, so callers never receive an
    // object alongside a failure code.
    if (FAILED(hr) && *object != nullptr) {
        static_cast<IUnknown*>(*object)->Release();
        *object = nullptr;
    }
    return hr;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid,
                         void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (serverInfo != nullptr) return E_INVALIDARG;
    if (!comrt::ComUsableOnThisThread()) return CO_E_NOTINITIALIZED;
    if ((context & CLSCTX_INPROC) == 0) return REGDB_E_CLASSNOTREG;
    ComClassCreator creator = Find(clsid);
    if (creator == nullptr) return REGDB_E_CLASSNOTREG;
    ATL::CComObject<CClassFactory>* factory = nullptr;
    HRESULT hr = ATL::CComObject<CClassFactory>::CreateInstance(&factory);
    if (FAILED(hr)) return hr;
    factory->creator = creator;
    // The AddRef keeps the factory alive through QueryInterface. The Release then leaves only the
    // reference QueryInterface handed to the caller, or none if it failed.
    factory->AddRef();
    hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}

namespace comrt {
bool IsClassRegistered(REFCLSID clsid) noexcept { return Find(clsid) != nullptr; }
}  // namespace comrt
