// The detector reader tells kinds apart by the interfaces an item answers,
// asking for scanning, then analytical, then imaging.  The server's detectors
// answer one kind each, so the items here are fakes that answer several and
// hand out real server detectors for them.

#include "metadata/metadata_from_com.h"
#include "metadata/testing/com_test_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <stdexcept>
#include <vector>

namespace Norwel::MetadataLib {
namespace {

using namespace Conversion::Com;
using Testing::ComTest;
using Testing::Fake;

// Names the three detector interfaces, both as the kinds a fake answers and as the kinds the
// reader asks for.
enum class Kind { Scanning, Analytical, Imaging };

// A detector item that answers whichever kind interfaces answers_ lists, hands out the real server
// detectors made in its constructor, and logs every kind query in asked_.
class FakeDetector : public Fake<IDetector> {
public:
    // The three detectors are added to the scratch root's collection only to obtain server
    // objects; the imaging one is the only one given a name.
    FakeDetector(IMetadata* scratch, std::vector<Kind> answers) : answers_(std::move(answers)) {
        ATL::CComPtr<IDetectors> detectors;
        EXPECT_EQ(scratch->get_Detectors(&detectors), S_OK);
        EXPECT_EQ(detectors->AddScanningDetector(&scanning_), S_OK);
        EXPECT_EQ(detectors->AddAnalyticalDetector(&analytical_), S_OK);
        EXPECT_EQ(detectors->AddImagingDetector(&imaging_), S_OK);
        BSTR name = SysAllocString(u"Fake");
        imaging_->put_Name(name);
        SysFreeString(name);
    }

    HRESULT QueryOther(REFIID iid, void** object) override {
        // The kind is recorded before the answer is checked, so asked_ also lists refused queries;
        // an accepted query is answered by the real detector's own QueryInterface.
        const auto answer = [&](Kind kind, IDetector* detector) {
            asked_.push_back(kind);
            for (Kind k : answers_)
                if (k == kind) return detector->QueryInterface(iid, object);
            return E_NOINTERFACE;
        };
        // Interfaces other than the three kinds are refused here.
        if (iid == IID_IScanningDetector) return answer(Kind::Scanning, scanning_);
        if (iid == IID_IAnalyticalDetector) return answer(Kind::Analytical, analytical_);
        if (iid == IID_IImagingDetector) return answer(Kind::Imaging, imaging_);
        return E_NOINTERFACE;
    }

    // The base properties come from the imaging detector.
#define NORWEL_FORWARD_PROPERTY(NN, Kind, Name)                                                    \
    HRESULT get_##Name(NorwelMetadataLib::PropertyKinds::Kind* value) override {                   \
        return imaging_->get_##Name(value);                                                        \
    }                                                                                              \
    HRESULT put_##Name(NorwelMetadataLib::PropertyKinds::Kind value) override {                    \
        return imaging_->put_##Name(value);                                                        \
    }
// Expands to nothing, so collections are not forwarded; only plain base properties are.
#define NORWEL_NO_COLLECTION(NN, Collection, Item, Name)
    NORWEL_DETECTOR_PROPERTIES(NORWEL_FORWARD_PROPERTY, NORWEL_NO_COLLECTION)
#undef NORWEL_NO_COLLECTION
#undef NORWEL_FORWARD_PROPERTY

    std::vector<Kind> answers_;
    // Holds the kinds in the order the reader queried them, compared with DispatchCase::asked.
    std::vector<Kind> asked_;
    // The CComPtr members release the real detectors when the fake is destroyed.
    ATL::CComPtr<IScanningDetector> scanning_;
    ATL::CComPtr<IAnalyticalDetector> analytical_;
    ATL::CComPtr<IImagingDetector> imaging_;
};

// A detector collection over borrowed item pointers. The Add methods refuse, since the reader only
// needs Count and Item.
class FakeDetectors : public Fake<IDetectors> {
public:
    HRESULT get_Count(int* count) override {
        *count = static_cast<int>(items_.size());
        return S_OK;
    }
    HRESULT get_Item(unsigned int index, IDetector** item) override {
        *item = items_.at(index);
        if (*item != nullptr) (*item)->AddRef();
        return S_OK;
    }
    HRESULT AddScanningDetector(IScanningDetector**) override { return E_NOTIMPL; }
    HRESULT AddAnalyticalDetector(IAnalyticalDetector**) override { return E_NOTIMPL; }
    HRESULT AddImagingDetector(IImagingDetector**) override { return E_NOTIMPL; }

    // Not owned: the items are stack objects of the test.
    std::vector<IDetector*> items_;
};

struct DispatchCase {
    const char* name;
    std::vector<Kind> answers;
    std::optional<Kind> result;  // none: refused
    // The kinds the reader must ask about, in order.
    std::vector<Kind> asked;
    friend void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }
};

class DetectorDispatchTest : public ComTest, public ::testing::WithParamInterface<DispatchCase> {};

// Tests the record types in the reader's query order; a type derived from none of them gives no
// kind.
std::optional<Kind> KindOf(const Detector& detector) {
    if (dynamic_cast<const ScanningDetector*>(&detector)) return Kind::Scanning;
    if (dynamic_cast<const AnalyticalDetector*>(&detector)) return Kind::Analytical;
    if (dynamic_cast<const ImagingDetector*>(&detector)) return Kind::Imaging;
    return std::nullopt;
}

TEST_P(DetectorDispatchTest, FirstKindAskedThatAnswersWins) {
    const auto& c = GetParam();
    const auto real = NewRoot();
    {
        // The fakes live in an inner block and end while the real root that created their
        // detectors is still alive.
        FakeDetector item(real, c.answers);
        FakeDetectors detectors;
        detectors.items_ = {&item};
        Testing::ForwardingRoot root(real, &detectors);
        DetectorList list;
        if (c.result) {
            ConvertFromCom(&root, list);
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(KindOf(*list[0]), c.result);
            EXPECT_EQ(list[0]->Name, "Fake");
        } else {
            try {
                ConvertFromCom(&root, list);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Metadata: Unknown detector type.");
            }
            // A refused item leaves nothing in the list.
            EXPECT_TRUE(list.empty());
        }
        EXPECT_EQ(item.asked_, c.asked);
        // The reference counts must be back to zero, so the reader released every interface it
        // took from the fakes.
        EXPECT_EQ(item.references_, 0u);
        EXPECT_EQ(detectors.references_, 0u);
        EXPECT_EQ(root.references_, 0u);
    }
}

// AllThree lists imaging first yet yields scanning: only the reader's query order counts, and it
// stops at the first kind that answers. ImagingOnly and None show all three queries.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DetectorDispatchTest,
    ::testing::Values(
        DispatchCase{"ScanningAndImaging",
                     {Kind::Scanning, Kind::Imaging},
                     Kind::Scanning,
                     {Kind::Scanning}},
        DispatchCase{"AnalyticalAndImaging",
                     {Kind::Analytical, Kind::Imaging},
                     Kind::Analytical,
                     {Kind::Scanning, Kind::Analytical}},
        DispatchCase{"AllThree",
                     {Kind::Imaging, Kind::Analytical, Kind::Scanning},
                     Kind::Scanning,
                     {Kind::Scanning}},
        DispatchCase{"ImagingOnly",
                     {Kind::Imaging},
                     Kind::Imaging,
                     {Kind::Scanning, Kind::Analytical, Kind::Imaging}},
        DispatchCase{"None", {}, std::nullopt, {Kind::Scanning, Kind::Analytical, Kind::Imaging}}),
    [](const auto& info) { return std::string(info.param.name); });

class DetectorListTest : public ComTest {};

TEST_F(DetectorListTest, NullItemIsOfNoKnownKind) {
    const auto real = NewRoot();
    FakeDetector first(real, {Kind::Imaging});
    FakeDetectors detectors;
    // The null second item follows a valid imaging item.
    detectors.items_ = {&first, nullptr};
    Testing::ForwardingRoot root(real, &detectors);
    DetectorList list;
    try {
        ConvertFromCom(&root, list);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Metadata: Unknown detector type.");
    }
    EXPECT_EQ(list.size(), 1u);  // the builder drops these with the record
    // The first item's references are released even though the read threw.
    EXPECT_EQ(first.references_, 0u);
}

}  // namespace
}  // namespace Norwel::MetadataLib
