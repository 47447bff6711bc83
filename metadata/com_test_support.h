#pragma once
// Shared set-up of the tests that talk to the metadata server: the apartment,
// new roots, and a leak check after every test.

#include "metadata/com/create_instance.h"
#include "metadata/com/hresult.h"
#include "platform/com/atl.h"
#include "platform/com/com.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"
#include "platform/norwel_metadata/norwel_metadata_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace Norwel::MetadataLib::Testing {

class ComTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), 0);
        m_objects = NorwelMetadataServers::LiveObjectCount();
        m_bstrs = NorwelMetadataServers::LiveBstrCount();
    }
    void TearDown() override
    {
        NorwelMetadataServers::CancelFailure();
        EXPECT_EQ(NorwelMetadataServers::LiveObjectCount(), m_objects) << "COM objects leaked";
        EXPECT_EQ(NorwelMetadataServers::LiveBstrCount(), m_bstrs) << "BSTRs leaked";
        CoUninitialize();
    }

    static ATL::CComPtr<IMetadata> NewRoot()
    {
        ATL::CComPtr<IMetadata> root;
        EXPECT_EQ(root.CoCreateInstance(CLSID_Metadata), S_OK);
        return root;
    }

private:
    long m_objects = 0;
    long m_bstrs = 0;
};

// A stack object answering one interface (and IUnknown, IDispatch); tests
// check that its reference count returns to 0.
template <class I>
class Fake : public ATL::IDispatchImpl<I> {
public:
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override { return --m_references; }
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == uuidof<I>()) {
            *object = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        return QueryOther(iid, object);
    }
    virtual HRESULT QueryOther(REFIID, void**) { return E_NOINTERFACE; }

    ULONG m_references = 0;
};

// A root that forwards to a real one, logs the part each getter call hands
// out, and hands out a detector collection of its own when given one.
class ForwardingRoot : public Fake<IMetadata> {
public:
    explicit ForwardingRoot(IMetadata* real, IDetectors* detectors = nullptr) : m_real(real), m_detectors(detectors) {}

    HRESULT CopyFrom(IMetadata* source) override { return m_real->CopyFrom(source); }
#define NORWEL_FORWARD_PART(Interface, Name) \
    HRESULT get_##Name(Interface** value) override { return Forward(value, &IMetadata::get_##Name, #Name); }
    NORWEL_METADATA_PARTS(NORWEL_FORWARD_PART)
#undef NORWEL_FORWARD_PART

    std::vector<std::string> m_parts;

private:
    template <class Child>
    HRESULT Forward(Child** value, HRESULT (IMetadata::*get)(Child**), const char* name)
    {
        m_parts.emplace_back(name);
        if constexpr (std::is_same_v<Child, IDetectors>) {
            if (m_detectors != nullptr) {
                *value = m_detectors;
                m_detectors->AddRef();
                return S_OK;
            }
        }
        return (m_real->*get)(value);
    }

    IMetadata* m_real;
    IDetectors* m_detectors;
};

} // namespace Norwel::MetadataLib::Testing
