#pragma once
// Shared set-up of the tests that talk to the metadata server: the apartment,
// new roots, and a leak check after every test.

#include "com_helpers/create_instance.h"
#include "com_helpers/hresult.h"
#include "platform/com/atl.h"
#include "platform/com/com.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"
#include "platform/norwel_metadata/testing/server_call_control.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace Norwel::MetadataLib::Testing {

class ComTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), 0);
        objects_ = NorwelMetadataServers::LiveObjectCount();
        bstrs_ = NorwelMetadataServers::LiveBstrCount();
    }
    void TearDown() override {
        NorwelMetadataServers::CancelFailure();
        EXPECT_EQ(NorwelMetadataServers::LiveObjectCount(), objects_) << "COM objects leaked";
        EXPECT_EQ(NorwelMetadataServers::LiveBstrCount(), bstrs_) << "BSTRs leaked";
        CoUninitialize();
    }

    static ATL::CComPtr<IMetadata> NewRoot() {
        ATL::CComPtr<IMetadata> root;
        EXPECT_EQ(root.CoCreateInstance(CLSID_Metadata), S_OK);
        return root;
    }

private:
    long objects_ = 0;
    long bstrs_ = 0;
};

// A stack object answering one interface (and IUnknown, IDispatch); tests
// check that its reference count returns to 0.
template <class I>
class Fake : public ATL::IDispatchImpl<I> {
public:
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override { return --references_; }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == uuidof<I>()) {
            *object = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        return QueryOther(iid, object);
    }
    virtual HRESULT QueryOther(REFIID, void**) { return E_NOINTERFACE; }

    ULONG references_ = 0;
};

// A root that forwards to a real one, logs the part each getter call hands
// out, and hands out a detector collection of its own when given one.
class ForwardingRoot : public Fake<IMetadata> {
public:
    explicit ForwardingRoot(IMetadata* real, IDetectors* detectors = nullptr)
        : real_(real), detectors_(detectors) {}

    HRESULT CopyFrom(IMetadata* source) override { return real_->CopyFrom(source); }
#define NORWEL_FORWARD_PART(Interface, Name)                                                       \
    HRESULT get_##Name(Interface** value) override {                                               \
        return Forward(value, &IMetadata::get_##Name, #Name);                                      \
    }
    NORWEL_METADATA_PARTS(NORWEL_FORWARD_PART)
#undef NORWEL_FORWARD_PART

    std::vector<std::string> parts_;

private:
    template <class Child>
    HRESULT Forward(Child** value, HRESULT (IMetadata::*get)(Child**), const char* name) {
        parts_.emplace_back(name);
        if constexpr (std::is_same_v<Child, IDetectors>) {
            if (detectors_ != nullptr) {
                *value = detectors_;
                detectors_->AddRef();
                return S_OK;
            }
        }
        return (real_->*get)(value);
    }

    IMetadata* real_;
    IDetectors* detectors_;
};

}  // namespace Norwel::MetadataLib::Testing
