// The detector reader tells kinds apart by the interfaces an item answers,
// asking for scanning, then analytical, then imaging.  The server's detectors
// answer one kind each, so the items here are fakes that answer several and
// hand out real server detectors for them.

#include "metadata/com_test_support.h"
#include "metadata/metadata_from_com.h"

#include <gtest/gtest.h>

#include <ostream>

#include <stdexcept>
#include <vector>

namespace Norwel::MetadataLib {
namespace {

using namespace Conversion::Com;
using Testing::ComTest;
using Testing::Fake;

enum class Kind { Scanning, Analytical, Imaging };

class FakeDetector : public Fake<IDetector> {
public:
    FakeDetector(IMetadata* scratch, std::vector<Kind> answers) : m_answers(std::move(answers))
    {
        ATL::CComPtr<IDetectors> detectors;
        EXPECT_EQ(scratch->get_Detectors(&detectors), S_OK);
        EXPECT_EQ(detectors->AddScanningDetector(&m_scanning), S_OK);
        EXPECT_EQ(detectors->AddAnalyticalDetector(&m_analytical), S_OK);
        EXPECT_EQ(detectors->AddImagingDetector(&m_imaging), S_OK);
        BSTR name = SysAllocString(u"Fake");
        m_imaging->put_Name(name);
        SysFreeString(name);
    }

    HRESULT QueryOther(REFIID iid, void** object) override
    {
        const auto answer = [&](Kind kind, IDetector* detector) {
            m_asked.push_back(kind);
            for (Kind k : m_answers)
                if (k == kind)
                    return detector->QueryInterface(iid, object);
            return E_NOINTERFACE;
        };
        if (iid == IID_IScanningDetector)
            return answer(Kind::Scanning, m_scanning);
        if (iid == IID_IAnalyticalDetector)
            return answer(Kind::Analytical, m_analytical);
        if (iid == IID_IImagingDetector)
            return answer(Kind::Imaging, m_imaging);
        return E_NOINTERFACE;
    }

    // The base properties come from the imaging detector.
#define NORWEL_FORWARD_PROPERTY(NN, Kind, Name)                                              \
    HRESULT get_##Name(NorwelMetadataLib::PropertyKinds::Kind* value) override               \
    {                                                                                        \
        return m_imaging->get_##Name(value);                                                 \
    }                                                                                        \
    HRESULT put_##Name(NorwelMetadataLib::PropertyKinds::Kind value) override                \
    {                                                                                        \
        return m_imaging->put_##Name(value);                                                 \
    }
#define NORWEL_NO_COLLECTION(NN, Collection, Item, Name)
    NORWEL_DETECTOR_PROPERTIES(NORWEL_FORWARD_PROPERTY, NORWEL_NO_COLLECTION)
#undef NORWEL_NO_COLLECTION
#undef NORWEL_FORWARD_PROPERTY

    std::vector<Kind> m_answers;
    std::vector<Kind> m_asked;
    ATL::CComPtr<IScanningDetector> m_scanning;
    ATL::CComPtr<IAnalyticalDetector> m_analytical;
    ATL::CComPtr<IImagingDetector> m_imaging;
};

class FakeDetectors : public Fake<IDetectors> {
public:
    HRESULT get_Count(int* count) override
    {
        *count = static_cast<int>(m_items.size());
        return S_OK;
    }
    HRESULT get_Item(unsigned int index, IDetector** item) override
    {
        *item = m_items.at(index);
        if (*item != nullptr)
            (*item)->AddRef();
        return S_OK;
    }
    HRESULT AddScanningDetector(IScanningDetector**) override { return E_NOTIMPL; }
    HRESULT AddAnalyticalDetector(IAnalyticalDetector**) override { return E_NOTIMPL; }
    HRESULT AddImagingDetector(IImagingDetector**) override { return E_NOTIMPL; }

    std::vector<IDetector*> m_items;
};

struct DispatchCase {
    const char* name;
    std::vector<Kind> answers;
    std::optional<Kind> result; // none: refused
    std::vector<Kind> asked;
    friend void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }
};

class DetectorDispatchTest : public ComTest, public ::testing::WithParamInterface<DispatchCase> {};

std::optional<Kind> KindOf(const Detector& detector)
{
    if (dynamic_cast<const ScanningDetector*>(&detector))
        return Kind::Scanning;
    if (dynamic_cast<const AnalyticalDetector*>(&detector))
        return Kind::Analytical;
    if (dynamic_cast<const ImagingDetector*>(&detector))
        return Kind::Imaging;
    return std::nullopt;
}

TEST_P(DetectorDispatchTest, FirstKindAskedThatAnswersWins)
{
    const auto& c = GetParam();
    const auto real = NewRoot();
    {
        FakeDetector item(real, c.answers);
        FakeDetectors detectors;
        detectors.m_items = {&item};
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
            EXPECT_TRUE(list.empty());
        }
        EXPECT_EQ(item.m_asked, c.asked);
        EXPECT_EQ(item.m_references, 0u);
        EXPECT_EQ(detectors.m_references, 0u);
        EXPECT_EQ(root.m_references, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DetectorDispatchTest,
    ::testing::Values(
        DispatchCase{"ScanningAndImaging", {Kind::Scanning, Kind::Imaging}, Kind::Scanning, {Kind::Scanning}},
        DispatchCase{"AnalyticalAndImaging", {Kind::Analytical, Kind::Imaging}, Kind::Analytical,
                     {Kind::Scanning, Kind::Analytical}},
        DispatchCase{"AllThree", {Kind::Imaging, Kind::Analytical, Kind::Scanning}, Kind::Scanning, {Kind::Scanning}},
        DispatchCase{"ImagingOnly", {Kind::Imaging}, Kind::Imaging, {Kind::Scanning, Kind::Analytical, Kind::Imaging}},
        DispatchCase{"None", {}, std::nullopt, {Kind::Scanning, Kind::Analytical, Kind::Imaging}}),
    [](const auto& info) { return std::string(info.param.name); });

class DetectorListTest : public ComTest {};

TEST_F(DetectorListTest, NullItemIsOfNoKnownKind)
{
    const auto real = NewRoot();
    FakeDetector first(real, {Kind::Imaging});
    FakeDetectors detectors;
    detectors.m_items = {&first, nullptr};
    Testing::ForwardingRoot root(real, &detectors);
    DetectorList list;
    try {
        ConvertFromCom(&root, list);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Metadata: Unknown detector type.");
    }
    EXPECT_EQ(list.size(), 1u); // the builder drops these with the record
    EXPECT_EQ(first.m_references, 0u);
}

} // namespace
} // namespace Norwel::MetadataLib
