/*
 * Builds in-process type libraries from describer functions and serves them through ITypeLib and
 * ITypeInfo. TypeLibRegistration adds a describer to a mutex-guarded global registry;
 * LoadRegTypeLib runs any describer not yet run, builds a TypeLibrary owning one TypeInformation
 * per described type, and returns the best version match. Each TypeInformation turns its
 * description into TYPEATTR and FUNCDESC structures it owns, with user-defined types resolved to
 * indices within the same library. GetFuncInfoFromId reduces a function's types to variant codes,
 * and TypeInfoHolder caches one interface's type information for IDispatch lookups.
 */
#include "platform/com/type_info.h"

#include <algorithm>
#include <deque>
#include <map>

#include "platform/com/atl.h"

namespace comrt {
namespace {

// Compares a length-bounded view with a null-terminated string: it fails as soon as b ends early
// and requires b to end exactly where a does, so "Name" does not match "NameX". Only ASCII A to Z
// are folded, by adding 32.
bool SameName(std::u16string_view a, const OLECHAR* b) {
    // Automation names compare without regard to ASCII case.
    auto lower = [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
    };
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        if (b[i] == 0 || lower(a[i]) != lower(b[i])) return false;
    }
    return b[i] == 0;
}

class TypeLibrary;

// Has no reference count of its own; AddRef and Release forward to the owning library, which holds
// it through a unique_ptr.
class TypeInformation final : public ITypeInfo {
public:
    TypeInformation(TypeLibrary& library, UINT index, const TypeInfoDescription& description);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // Hands out its own member, so ReleaseTypeAttr has nothing to free.
    HRESULT GetTypeAttr(TYPEATTR** attributes) override {
        if (attributes == nullptr) return E_POINTER;
        *attributes = &attributes_;
        return S_OK;
    }
    void ReleaseTypeAttr(TYPEATTR*) override {}
    HRESULT GetFuncDesc(UINT index, FUNCDESC** description) override {
        if (description == nullptr) return E_POINTER;
        *description = nullptr;
        if (index >= functions_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *description = &functions_[index];
        return S_OK;
    }
    void ReleaseFuncDesc(FUNCDESC*) override {}
    HRESULT GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) override;
    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override;
    HRESULT GetRefTypeInfo(HREFTYPE reference, ITypeInfo** info) override;
    HRESULT GetContainingTypeLib(ITypeLib** library, UINT* index) override;

    // Fills the descriptions once every type of the library exists (user types
    // refer to each other by index).
    void Describe(const std::vector<TypeInfoDescription>& all);

private:
    TYPEDESC Resolve(const ElementType& type, const std::vector<TypeInfoDescription>& all);

    TypeLibrary& library_;
    UINT index_;
    // Refers into the library's description, which the library never changes after construction.
    const TypeInfoDescription& description_;
    TYPEATTR attributes_{};
    std::vector<FUNCDESC> functions_;
    // Deques, because FUNCDESC parameter pointers and TYPEDESC lptdesc point into these elements,
    // and deque push_back never moves existing ones.
    std::deque<std::vector<ELEMDESC>> params_;
    std::deque<TYPEDESC> inner_;
};

class TypeLibrary final : public ITypeLib {
public:
    explicit TypeLibrary(TypeLibDescription description) : description_(std::move(description)) {
        types_.reserve(description_.types.size());
        // The index i becomes the type's HREFTYPE handle, which GetRefTypeInfo and GetTypeInfo
        // take back.
        for (UINT i = 0; i < description_.types.size(); ++i)
            types_.push_back(std::make_unique<TypeInformation>(*this, i, description_.types[i]));
        for (auto& type : types_) type->Describe(description_.types);
    }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ITypeLib) {
            *object = static_cast<ITypeLib*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Loaded libraries stay for the process (the registry keeps them), so the
    // count is kept only to honour the protocol.
    ULONG AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG Release() override { return static_cast<ULONG>(--references_); }

    UINT GetTypeInfoCount() override { return static_cast<UINT>(types_.size()); }
    HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        if (index >= types_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *info = types_[index].get();
        (*info)->AddRef();
        return S_OK;
    }
    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        // Linear scan; the first type with the GUID wins, and its description index equals its
        // types_ index.
        for (UINT i = 0; i < description_.types.size(); ++i)
            if (description_.types[i].guid == guid) return GetTypeInfo(i, info);
        return TYPE_E_ELEMENTNOTFOUND;
    }

    const TypeLibDescription& Description() const { return description_; }

private:
    TypeLibDescription description_;
    std::vector<std::unique_ptr<TypeInformation>> types_;
    std::atomic<long> references_{0};
};

TypeInformation::TypeInformation(TypeLibrary& library, UINT index,
                                 const TypeInfoDescription& description)
    : library_(library), index_(index), description_(description) {}

HRESULT TypeInformation::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ITypeInfo) {
        *object = static_cast<ITypeInfo*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}
ULONG TypeInformation::AddRef() { return library_.AddRef(); }
ULONG TypeInformation::Release() { return library_.Release(); }

TYPEDESC TypeInformation::Resolve(const ElementType& type,
                                  const std::vector<TypeInfoDescription>& all) {
    // Maps a GUID to its index in this library; an unknown GUID gives 0xFFFFFFFF, which
    // GetTypeInfo rejects as out of range.
    auto reference = [&all](REFGUID guid) {
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].guid == guid) return static_cast<HREFTYPE>(i);
        return static_cast<HREFTYPE>(0xFFFFFFFFu);
    };
    TYPEDESC desc{};
    desc.vt = type.vt;
    // One level of nesting: PointerTo(VT_BSTR) yields vt VT_PTR with lptdesc pointing at a
    // TYPEDESC of VT_BSTR.
    if (type.vt == VT_PTR || type.vt == VT_SAFEARRAY) {
        TYPEDESC inner{};
        inner.vt = type.inner;
        if (type.inner == VT_USERDEFINED) inner.hreftype = reference(type.userType);
        inner_.push_back(inner);
        desc.lptdesc = &inner_.back();
    } else if (type.vt == VT_USERDEFINED) {
        desc.hreftype = reference(type.userType);
    }
    return desc;
}

void TypeInformation::Describe(const std::vector<TypeInfoDescription>& all) {
    attributes_.guid = description_.guid;
    attributes_.typekind = description_.kind;
    attributes_.cFuncs = static_cast<WORD>(description_.functions.size());
    attributes_.wMajorVerNum = library_.Description().major;
    attributes_.wMinorVerNum = library_.Description().minor;
    // Every type resolves its alias; a type that is no alias keeps the default ElementType,
    // VT_VOID.
    attributes_.tdescAlias = Resolve(description_.alias, all);
    functions_.reserve(description_.functions.size());
    for (std::size_t f = 0; f < description_.functions.size(); ++f) {
        const FunctionDescription& function = description_.functions[f];
        // One parameter vector per function, even an empty one, so each FUNCDESC has its own
        // storage.
        auto& params = params_.emplace_back();
        for (const ParameterDescription& param : function.params)
            params.push_back({Resolve(param.type, all), param.flags});
        FUNCDESC desc{};
        desc.memid = function.id;
        desc.lprgelemdescParam = params.empty() ? nullptr : params.data();
        desc.funckind = function.funckind;
        desc.invkind = function.invkind;
        desc.callconv = function.callconv;
        desc.cParams = static_cast<SHORT>(params.size());
        // Slot offset from the function's position in the list: on a 64-bit build the third
        // function (f = 2) gets 16.
        desc.oVft = static_cast<SHORT>(f * sizeof(void*));
        desc.elemdescFunc = {Resolve(function.result, all), PARAMFLAG_NONE};
        functions_.push_back(desc);
    }
}

// Uses the first function with the id: its name, then parameter names, up to maxNames; with two
// parameters and maxNames 2 the result is the name and the first parameter. The caller owns the
// BSTRs; on an allocation failure the earlier ones are freed and count stays 0.
HRESULT TypeInformation::GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) {
    if (names == nullptr || count == nullptr) return E_POINTER;
    *count = 0;
    for (const FunctionDescription& function : description_.functions) {
        if (function.id != id) continue;
        std::vector<const std::u16string*> all{&function.name};
        for (const ParameterDescription& param : function.params) all.push_back(&param.name);
        const UINT n = std::min<UINT>(maxNames, static_cast<UINT>(all.size()));
        for (UINT i = 0; i < n; ++i) {
            names[i] = SysAllocStringLen(all[i]->data(), static_cast<UINT>(all[i]->size()));
            if (names[i] == nullptr) {
                for (UINT j = 0; j < i; ++j) SysFreeString(names[j]);
                return E_OUTOFMEMORY;
            }
        }
        *count = n;
        return S_OK;
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInformation::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
    // A count of 0 succeeds before the pointers are checked.
    if (count == 0) return S_OK;
    if (names == nullptr || ids == nullptr) return E_POINTER;
    // Every id starts as DISPID_UNKNOWN, so an unmatched name keeps that value.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (names[0] == nullptr) return DISP_E_UNKNOWNNAME;
    const FunctionDescription* found = nullptr;
    for (const FunctionDescription& function : description_.functions)
        if (SameName(function.name, names[0])) {
            found = &function;
            break;
        }
    if (found == nullptr) return DISP_E_UNKNOWNNAME;
    ids[0] = found->id;
    HRESULT hr = S_OK;
    // Later names are matched to parameter positions: names {"Add", "y"} for parameters x, y give
    // {Add's id, 1}. An unmatched or null name makes the result DISP_E_UNKNOWNNAME while the other
    // ids are still filled in.
    for (UINT i = 1; i < count; ++i) {
        for (std::size_t p = 0; names[i] != nullptr && p < found->params.size(); ++p)
            if (SameName(found->params[p].name, names[i])) ids[i] = static_cast<MEMBERID>(p);
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT TypeInformation::GetRefTypeInfo(HREFTYPE reference, ITypeInfo** info) {
    // The handle is the type's index in the same library, as Resolve assigns it.
    return library_.GetTypeInfo(reference, info);
}

HRESULT TypeInformation::GetContainingTypeLib(ITypeLib** library, UINT* index) {
    if (library == nullptr) return E_POINTER;
    *library = &library_;
    library_.AddRef();
    // The index is optional; a null pointer skips it.
    if (index != nullptr) *index = index_;
    return S_OK;
}

struct RegisteredLibrary {
    TypeLibDescriber describe;
    std::unique_ptr<TypeLibrary> loaded;  // built on first load
    GUID libid{};
    WORD major = 0, minor = 0;
    // libid and version are known only once the describer has run.
    bool described = false;
};

struct Registry {
    std::mutex mutex;
    std::vector<RegisteredLibrary> libraries;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// The describer says which library it is; describe once, under the registry lock.
void EnsureDescribed(RegisteredLibrary& entry) {
    // described is set last, so when the describer or construction throws, the entry stays
    // undescribed and the next load runs it again.
    if (entry.described) return;
    TypeLibDescription description = entry.describe();
    entry.libid = description.libid;
    entry.major = description.major;
    entry.minor = description.minor;
    entry.loaded = std::make_unique<TypeLibrary>(std::move(description));
    entry.described = true;
}

// Resolves a described type to the variant code that stands for it.
VARTYPE VarTypeOf(ITypeInfo* info, const TYPEDESC& desc, int depth = 0) {
    // The depth limit ends alias chains that refer back to themselves, yielding VT_EMPTY.
    // Examples: PointerTo(VT_BSTR) gives VT_BSTR | VT_BYREF, an enum gives VT_I4, a pointer to a
    // dispatch type gives VT_DISPATCH | VT_BYREF.
    if (depth > 8) return VT_EMPTY;
    switch (desc.vt) {
    case VT_PTR:
        return desc.lptdesc
                   ? static_cast<VARTYPE>(VarTypeOf(info, *desc.lptdesc, depth + 1) | VT_BYREF)
                   : VARTYPE{VT_EMPTY};
    case VT_SAFEARRAY:
        return desc.lptdesc
                   ? static_cast<VARTYPE>(VarTypeOf(info, *desc.lptdesc, depth + 1) | VT_ARRAY)
                   : VARTYPE{VT_EMPTY};
    case VT_USERDEFINED: {
        ITypeInfo* referenced = nullptr;
        // An unresolvable handle leaves the code VT_USERDEFINED.
        if (FAILED(info->GetRefTypeInfo(desc.hreftype, &referenced)) || referenced == nullptr)
            return VT_USERDEFINED;
        VARTYPE vt = VT_USERDEFINED;
        TYPEATTR* attributes = nullptr;
        if (SUCCEEDED(referenced->GetTypeAttr(&attributes)) && attributes != nullptr) {
            switch (attributes->typekind) {
            case TKIND_ENUM:
                vt = VT_I4;
                break;
            case TKIND_ALIAS:
                vt = VarTypeOf(referenced, attributes->tdescAlias, depth + 1);
                break;
            case TKIND_DISPATCH:
                vt = VT_DISPATCH;
                break;
            case TKIND_INTERFACE:
                vt = VT_UNKNOWN;
                break;
            // Records, modules and coclasses stay VT_USERDEFINED.
            default:
                break;
            }
            referenced->ReleaseTypeAttr(attributes);
        }
        referenced->Release();
        return vt;
    }
    default:
        return desc.vt;
    }
}

}  // namespace

TypeLibRegistration::TypeLibRegistration(TypeLibDescriber describe) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    // The describer is only stored here; it runs at load time.
    registry.libraries.push_back({describe, nullptr});
}

TypeLibRegistration::~TypeLibRegistration() {
    // Loaded libraries may still be referenced by cached type information; the
    // registry keeps them until the process ends.
}

HRESULT GetFuncInfoFromId(ITypeInfo* info, DISPID id, FuncInfo& out) noexcept {
    if (info == nullptr) return E_POINTER;
    TYPEATTR* attributes = nullptr;
    HRESULT hr = info->GetTypeAttr(&attributes);
    if (FAILED(hr)) return hr;
    // cFuncs is copied before the attributes are released, since they may not outlive
    // ReleaseTypeAttr.
    const UINT count = attributes->cFuncs;
    info->ReleaseTypeAttr(attributes);
    for (UINT i = 0; i < count; ++i) {
        FUNCDESC* desc = nullptr;
        hr = info->GetFuncDesc(i, &desc);
        if (FAILED(hr)) return hr;
        if (desc->memid != id) {
            info->ReleaseFuncDesc(desc);
            continue;
        }
        // Checked before out is written, so out stays untouched on E_INVALIDARG.
        if (desc->cParams > kMaxFuncInfoParams || desc->cParams < 0) {
            info->ReleaseFuncDesc(desc);
            return E_INVALIDARG;
        }
        // Reset so parameter slots past nParams hold zero.
        out = FuncInfo{};
        out.cc = desc->callconv;
        out.vtReturn = VarTypeOf(info, desc->elemdescFunc.tdesc);
        out.nParams = desc->cParams;
        for (SHORT p = 0; p < desc->cParams; ++p)
            out.pVarTypes[p] = VarTypeOf(info, desc->lprgelemdescParam[p].tdesc);
        info->ReleaseFuncDesc(desc);
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
}

TypeInfoHolder::~TypeInfoHolder() {
    if (ITypeInfo* info = info_.exchange(nullptr)) info->Release();
}

HRESULT TypeInfoHolder::GetTI(LCID lcid, ITypeInfo** info) noexcept {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    // Double-checked load: the acquire read is the fast path, the second read under the lock lets
    // only one thread load, and the release store publishes the pointer. The cached pointer keeps
    // the reference GetTypeInfoOfGuid returned, released by the destructor; lcid only reaches
    // LoadRegTypeLib, which ignores it.
    ITypeInfo* cached = info_.load(std::memory_order_acquire);
    if (cached == nullptr) {
        try {
            ATL::CComCritSecLock lock(ATL::AtlModule().m_csStaticDataInitAndTypeInfo);
            cached = info_.load(std::memory_order_acquire);
            if (cached == nullptr) {
                ITypeLib* library = nullptr;
                HRESULT hr = LoadRegTypeLib(libid_, major_, minor_, lcid, &library);
                if (FAILED(hr)) return hr;
                hr = library->GetTypeInfoOfGuid(iid_, &cached);
                library->Release();
                if (FAILED(hr)) return hr;
                info_.store(cached, std::memory_order_release);
            }
        } catch (...) {
            return E_FAIL;
        }
    }
    // Each caller receives its own reference.
    cached->AddRef();
    *info = cached;
    return S_OK;
}

HRESULT TypeInfoHolder::GetTypeInfoCount(UINT* count) noexcept {
    if (count == nullptr) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT TypeInfoHolder::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) noexcept {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return GetTI(lcid, info);
}

HRESULT TypeInfoHolder::GetIDsOfNames(LPOLESTR* names, UINT count, LCID lcid,
                                      DISPID* ids) noexcept {
    ITypeInfo* info = nullptr;
    HRESULT hr = GetTI(lcid, &info);
    if (FAILED(hr)) return hr;
    hr = info->GetIDsOfNames(names, count, ids);
    info->Release();
    return hr;
}

HRESULT TypeInfoHolder::GetFuncInfoFromId(DISPID id, FuncInfo& out) noexcept {
    ITypeInfo* info = nullptr;
    // The locale passed is 0; LoadRegTypeLib ignores it.
    HRESULT hr = GetTI(0, &info);
    if (FAILED(hr)) return hr;
    hr = comrt::GetFuncInfoFromId(info, id, out);
    info->Release();
    return hr;
}

}  // namespace comrt

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID, ITypeLib** library) noexcept {
    if (library == nullptr) return E_POINTER;
    *library = nullptr;
    try {
        comrt::Registry& registry = comrt::TheRegistry();
        std::lock_guard lock(registry.mutex);
        // Under the lock every registered library is described, so the first call runs every
        // describer. Among those with the same LIBID and major version and a minor not below the
        // request, the highest minor wins, the earlier one on a tie: with 1.0, 1.2 and 1.3
        // registered, a request for 1.1 gets 1.3 and a request for 2.0 gets
        // TYPE_E_LIBNOTREGISTERED. A describer that throws ends the call with E_OUTOFMEMORY or
        // E_FAIL.
        comrt::RegisteredLibrary* best = nullptr;
        for (auto& entry : registry.libraries) {
            comrt::EnsureDescribed(entry);
            if (entry.libid == libid && entry.major == major && entry.minor >= minor &&
                (best == nullptr || entry.minor > best->minor))
                best = &entry;
        }
        if (best == nullptr) return TYPE_E_LIBNOTREGISTERED;
        *library = best->loaded.get();
        (*library)->AddRef();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
