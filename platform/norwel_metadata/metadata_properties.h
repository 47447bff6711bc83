// The property tables of the metadata server's interfaces.  Every interface
// declaration and every server class is generated from these rows, so their
// property order can only change here.
//
// A table is a macro taking two macros:
//   P(NN, Kind, Name)              property NN: get_Name, then put_Name
//   C(NN, Collection, Item, Name)  read-only collection property NN: get_Name
// Kinds (NorwelMetadataLib::Kinds) fix the COM types of getter and setter.
#pragma once

// Identification has 13 P rows and no collection, so 26 accessors. Property01 is Text, and its
// getter and setter carry a BSTR, as the fail-injection test shows with put_Property01 and
// get_Property01. The NN column is zero-padded and includes 08 and 09, which are not valid octal
// integer literals. So a P or C macro may paste or stringize NN but must not use it as a number.
// The kinds here are Text, Guid, OptGuid, OptDate and OptText, and OptText covers eight of the
// thirteen rows.
#define NORWEL_IDENTIFICATION_PROPERTIES(P, C)                                                     \
    P(01, Text, Property01)                                                                        \
    P(02, Text, Property02)                                                                        \
    P(03, Guid, Property03)                                                                        \
    P(04, OptGuid, Property04)                                                                     \
    P(05, OptText, Property05)                                                                     \
    P(06, OptText, Property06)                                                                     \
    P(07, OptText, Property07)                                                                     \
    P(08, OptDate, Property08)                                                                     \
    P(09, OptText, Property09)                                                                     \
    P(10, OptText, Property10)                                                                     \
    P(11, OptText, Property11)                                                                     \
    P(12, OptText, Property12)                                                                     \
    P(13, OptText, Property13)

// Instrument has 9 P rows and 18 accessors. Rows 05, 06 and 09 are plain Text and the other six
// are OptText. Row 07 is named MicroscopeModel, giving get_MicroscopeModel and
// put_MicroscopeModel, while every other row's name repeats its number.
#define NORWEL_INSTRUMENT_PROPERTIES(P, C)                                                         \
    P(01, OptText, Property01)                                                                     \
    P(02, OptText, Property02)                                                                     \
    P(03, OptText, Property03)                                                                     \
    P(04, OptText, Property04)                                                                     \
    P(05, Text, Property05)                                                                        \
    P(06, Text, Property06)                                                                        \
    P(07, OptText, MicroscopeModel)                                                                \
    P(08, OptText, Property08)                                                                     \
    P(09, Text, Property09)

// Acquisition has 6 P rows and 12 accessors. It holds an optional date at 01 and a plain one at
// 02, so both the OptDate and the Date kinds appear. Rows 04 and 06 are plain Text, 03 is OptGuid
// and 05 is OptText.
#define NORWEL_ACQUISITION_PROPERTIES(P, C)                                                        \
    P(01, OptDate, Property01)                                                                     \
    P(02, Date, Property02)                                                                        \
    P(03, OptGuid, Property03)                                                                     \
    P(04, Text, Property04)                                                                        \
    P(05, OptText, Property05)                                                                     \
    P(06, Text, Property06)

// Optics runs from 01 to 66: 65 P rows and the C row 50, giving 130 accessors from the P rows plus
// the read-only get_OpticsItems, 131 in all. 38 rows are OptReal and 13 are OptVector2D. There are
// four OptBool, four Text and two OptText rows. OperatingMode, ProjectorMode and ProbeMode are the
// only plain Int rows, and 08 is the only OptInt. AccelerationVoltage (06), FullScanFieldOfView
// (30) and Magnification (48) are the other named rows.
#define NORWEL_OPTICS_PROPERTIES(P, C)                                                             \
    P(01, OptReal, Property01)                                                                     \
    P(02, OptReal, Property02)                                                                     \
    P(03, OptReal, Property03)                                                                     \
    P(04, OptVector2D, Property04)                                                                 \
    P(05, OptVector2D, Property05)                                                                 \
    P(06, OptReal, AccelerationVoltage)                                                            \
    P(07, OptReal, Property07)                                                                     \
    P(08, OptInt, Property08)                                                                      \
    P(09, OptReal, Property09)                                                                     \
    P(10, OptReal, Property10)                                                                     \
    P(11, OptReal, Property11)                                                                     \
    P(12, OptReal, Property12)                                                                     \
    P(13, OptReal, Property13)                                                                     \
    P(14, OptReal, Property14)                                                                     \
    P(15, OptReal, Property15)                                                                     \
    P(16, OptReal, Property16)                                                                     \
    P(17, OptReal, Property17)                                                                     \
    P(18, OptReal, Property18)                                                                     \
    P(19, OptReal, Property19)                                                                     \
    P(20, OptReal, Property20)                                                                     \
    P(21, OptReal, Property21)                                                                     \
    P(22, OptReal, Property22)                                                                     \
    P(23, OptReal, Property23)                                                                     \
    P(24, OptReal, Property24)                                                                     \
    P(25, OptReal, Property25)                                                                     \
    P(26, OptReal, Property26)                                                                     \
    P(27, OptBool, Property27)                                                                     \
    P(28, OptText, Property28)                                                                     \
    P(29, OptReal, Property29)                                                                     \
    P(30, OptVector2D, FullScanFieldOfView)                                                        \
    P(31, OptVector2D, Property31)                                                                 \
    P(32, OptReal, Property32)                                                                     \
    P(33, OptReal, Property33)                                                                     \
    P(34, OptVector2D, Property34)                                                                 \
    P(35, OptVector2D, Property35)                                                                 \
    P(36, OptVector2D, Property36)                                                                 \
    P(37, OptBool, Property37)                                                                     \
    P(38, OptReal, Property38)                                                                     \
    P(39, OptVector2D, Property39)                                                                 \
    P(40, OptVector2D, Property40)                                                                 \
    P(41, OptVector2D, Property41)                                                                 \
    P(42, OptVector2D, Property42)                                                                 \
    P(43, OptVector2D, Property43)                                                                 \
    P(44, OptReal, Property44)                                                                     \
    P(45, OptReal, Property45)                                                                     \
    P(46, OptReal, Property46)                                                                     \
    P(47, OptReal, Property47)                                                                     \
    P(48, OptReal, Magnification)                                                                  \
    P(49, Text, Property49)                                                                        \
    C(50, IOpticsItems, IOpticsItem, OpticsItems)                                                  \
    P(51, Int, OperatingMode)                                                                      \
    P(52, Text, Property52)                                                                        \
    P(53, OptText, Property53)                                                                     \
    P(54, Int, ProjectorMode)                                                                      \
    P(55, OptBool, Property55)                                                                     \
    P(56, Text, Property56)                                                                        \
    P(57, Text, Property57)                                                                        \
    P(58, Int, ProbeMode)                                                                          \
    P(59, OptReal, Property59)                                                                     \
    P(60, OptReal, Property60)                                                                     \
    P(61, OptBool, Property61)                                                                     \
    P(62, OptReal, Property62)                                                                     \
    P(63, OptReal, Property63)                                                                     \
    P(64, OptReal, Property64)                                                                     \
    P(65, OptVector2D, Property65)                                                                 \
    P(66, OptReal, Property66)

// Optics item has 7 P rows and 14 accessors: OptText at 01, Int at 02, Text at 03 and 04, OptReal
// at 05, OptInt at 06 and OptVector2D at 07. Its name matches IOpticsItem, the item interface
// named in row 50 of the optics table.
#define NORWEL_OPTICS_ITEM_PROPERTIES(P, C)                                                        \
    P(01, OptText, Property01)                                                                     \
    P(02, Int, Property02)                                                                         \
    P(03, Text, Property03)                                                                        \
    P(04, Text, Property04)                                                                        \
    P(05, OptReal, Property05)                                                                     \
    P(06, OptInt, Property06)                                                                      \
    P(07, OptVector2D, Property07)

// Auxiliary settings A has 7 P rows and 14 accessors. Rows 01 to 04 and 06 are OptReal, 05 is
// OptBool, and only the last row, 07, has a plain kind, Text.
#define NORWEL_AUXILIARY_SETTINGS_A_PROPERTIES(P, C)                                               \
    P(01, OptReal, Property01)                                                                     \
    P(02, OptReal, Property02)                                                                     \
    P(03, OptReal, Property03)                                                                     \
    P(04, OptReal, Property04)                                                                     \
    P(05, OptBool, Property05)                                                                     \
    P(06, OptReal, Property06)                                                                     \
    P(07, Text, Property07)

// Stage has 7 P rows. The fail-injection scenario drives three of them. Position (Vector3D) takes
// an IFloatVector3D, Tilt (OptReal) takes an IOptionalFloat, and Property05 (OptText) takes an
// IOptionalString whose text is set through put_Value with a BSTR. Position is the only row here
// whose kind has no Opt prefix. Rows 03, 04 and 06 are OptReal and 07 is OptText.
#define NORWEL_STAGE_PROPERTIES(P, C)                                                              \
    P(01, Vector3D, Position)                                                                      \
    P(02, OptReal, Tilt)                                                                           \
    P(03, OptReal, Property03)                                                                     \
    P(04, OptReal, Property04)                                                                     \
    P(05, OptText, Property05)                                                                     \
    P(06, OptReal, Property06)                                                                     \
    P(07, OptText, Property07)

// Scan has 10 P rows and 20 accessors. ScanArea (03) has the OptRectangleFloat kind, which appears
// elsewhere only in row 34 of the result description. Row 02 is a plain Size2DInt, a kind shared
// with row 07 of the imaging detector. The rest are OptReal (01, 05 and 08 to 10), OptBool (04)
// and OptInt (06 and 07).
#define NORWEL_SCAN_PROPERTIES(P, C)                                                               \
    P(01, OptReal, Property01)                                                                     \
    P(02, Size2DInt, Property02)                                                                   \
    P(03, OptRectangleFloat, ScanArea)                                                             \
    P(04, OptBool, Property04)                                                                     \
    P(05, OptReal, Property05)                                                                     \
    P(06, OptInt, Property06)                                                                      \
    P(07, OptInt, Property07)                                                                      \
    P(08, OptReal, Property08)                                                                     \
    P(09, OptReal, Property09)                                                                     \
    P(10, OptReal, Property10)

// Auxiliary settings B has 7 P rows and 14 accessors: six OptReal rows and a plain Text at 02,
// where table A has its Text last, at 07. Both tables number from 01, so the names Property01 to
// Property07 appear in each.
#define NORWEL_AUXILIARY_SETTINGS_B_PROPERTIES(P, C)                                               \
    P(01, OptReal, Property01)                                                                     \
    P(02, Text, Property02)                                                                        \
    P(03, OptReal, Property03)                                                                     \
    P(04, OptReal, Property04)                                                                     \
    P(05, OptReal, Property05)                                                                     \
    P(06, OptReal, Property06)                                                                     \
    P(07, OptReal, Property07)

// Result description has 34 P rows and 68 accessors. There are 14 OptReal, 6 OptInt and 6 OptText
// rows, and 3 Text rows (01, 02 and 23). There are 2 OptSize2DFloat rows, 03 and PixelSize at 09.
// OptVector2D (14), OptMatrix2D (33) and OptRectangleFloat (34) appear once each, and OptMatrix2D
// appears in no other table. DetectorName (05) is OptText, while the detectors' own Name in the
// shared detector rows is plain Text.
#define NORWEL_RESULT_DESCRIPTION_PROPERTIES(P, C)                                                 \
    P(01, Text, Property01)                                                                        \
    P(02, Text, Property02)                                                                        \
    P(03, OptSize2DFloat, Property03)                                                              \
    P(04, OptInt, Property04)                                                                      \
    P(05, OptText, DetectorName)                                                                   \
    P(06, OptText, Property06)                                                                     \
    P(07, OptReal, Property07)                                                                     \
    P(08, OptInt, Property08)                                                                      \
    P(09, OptSize2DFloat, PixelSize)                                                               \
    P(10, OptText, Property10)                                                                     \
    P(11, OptText, Property11)                                                                     \
    P(12, OptInt, Property12)                                                                      \
    P(13, OptInt, Property13)                                                                      \
    P(14, OptVector2D, Property14)                                                                 \
    P(15, OptReal, Property15)                                                                     \
    P(16, OptText, Property16)                                                                     \
    P(17, OptInt, Property17)                                                                      \
    P(18, OptReal, Property18)                                                                     \
    P(19, OptReal, Property19)                                                                     \
    P(20, OptReal, Property20)                                                                     \
    P(21, OptReal, Property21)                                                                     \
    P(22, OptReal, Property22)                                                                     \
    P(23, Text, Property23)                                                                        \
    P(24, OptInt, Property24)                                                                      \
    P(25, OptReal, Property25)                                                                     \
    P(26, OptReal, Property26)                                                                     \
    P(27, OptReal, Property27)                                                                     \
    P(28, OptReal, Property28)                                                                     \
    P(29, OptReal, Property29)                                                                     \
    P(30, OptText, Property30)                                                                     \
    P(31, OptReal, Property31)                                                                     \
    P(32, OptReal, Property32)                                                                     \
    P(33, OptMatrix2D, Property33)                                                                 \
    P(34, OptRectangleFloat, Property34)

// Sample has 5 P rows and 10 accessors: an OptGuid at 01 and OptText at 02 to 05. Identification,
// Acquisition and Sample are the only tables with a Guid-based kind.
#define NORWEL_SAMPLE_PROPERTIES(P, C)                                                             \
    P(01, OptGuid, Property01)                                                                     \
    P(02, OptText, Property02)                                                                     \
    P(03, OptText, Property03)                                                                     \
    P(04, OptText, Property04)                                                                     \
    P(05, OptText, Property05)

// Gas injection system has rows 01 to 07: six P rows and the C row 07, which gives the read-only
// get_Property07 and names IGasInjectionSystemItems as its collection and IGasInjectionSystemItem
// as its item, 13 accessors in all. NeedleState (05) is plain Int. Rows 03 and 04 are OptBool, 01
// is OptInt, 02 is OptText and 06 is OptReal. Unlike the optics collection, this C row keeps a
// numbered name.
#define NORWEL_GAS_INJECTION_SYSTEM_PROPERTIES(P, C)                                               \
    P(01, OptInt, Property01)                                                                      \
    P(02, OptText, Property02)                                                                     \
    P(03, OptBool, Property03)                                                                     \
    P(04, OptBool, Property04)                                                                     \
    P(05, Int, NeedleState)                                                                        \
    P(06, OptReal, Property06)                                                                     \
    C(07, IGasInjectionSystemItems, IGasInjectionSystemItem, Property07)

// Gas injection system item has 2 P rows, an OptReal and a plain Text, giving 4 accessors. Its
// name matches the item interface named in row 07 of the table above.
#define NORWEL_GAS_INJECTION_SYSTEM_ITEM_PROPERTIES(P, C)                                          \
    P(01, OptReal, Property01)                                                                     \
    P(02, Text, Property02)

// Properties 01 to 04, shared by the three detector kinds.
#define NORWEL_DETECTOR_PROPERTIES(P, C)                                                           \
    P(01, Text, Name)                                                                              \
    P(02, OptText, Property02)                                                                     \
    P(03, OptBool, Property03)                                                                     \
    P(04, OptBool, Property04)

// Scanning detector numbers its rows 05 to 18, after the shared detector rows 01 to 04. It has 14
// P rows and 28 accessors. Row 18 is the only OptRangeFloat in any table. Rows 06 and 07 are
// OptText, and 05 and 08 to 17 are OptReal.
#define NORWEL_SCANNING_DETECTOR_PROPERTIES(P, C)                                                  \
    P(05, OptReal, Property05)                                                                     \
    P(06, OptText, Property06)                                                                     \
    P(07, OptText, Property07)                                                                     \
    P(08, OptReal, Property08)                                                                     \
    P(09, OptReal, Property09)                                                                     \
    P(10, OptReal, Property10)                                                                     \
    P(11, OptReal, Property11)                                                                     \
    P(12, OptReal, Property12)                                                                     \
    P(13, OptReal, Property13)                                                                     \
    P(14, OptReal, Property14)                                                                     \
    P(15, OptReal, Property15)                                                                     \
    P(16, OptReal, Property16)                                                                     \
    P(17, OptReal, Property17)                                                                     \
    P(18, OptRangeFloat, Property18)

// Analytical detector has rows 05 to 18, 14 P rows, and names four of them: ElevationAngle (06),
// AzimuthAngle (07), Dispersion (09) and EnergyResolution (18). Name comes from the shared rows,
// not this table. The fail-injection scenario sets it with put_Name on what AddAnalyticalDetector
// returns, then reads it back through IDetector. The SpectrumBeginEnergy the scenario stores is no
// row here; it goes in as a custom property keyed Detectors[EDS1].SpectrumBeginEnergy. Row 16 is
// plain Int, 15 is OptSize2DFloat and the rest are OptReal.
#define NORWEL_ANALYTICAL_DETECTOR_PROPERTIES(P, C)                                                \
    P(05, OptReal, Property05)                                                                     \
    P(06, OptReal, ElevationAngle)                                                                 \
    P(07, OptReal, AzimuthAngle)                                                                   \
    P(08, OptReal, Property08)                                                                     \
    P(09, OptReal, Dispersion)                                                                     \
    P(10, OptReal, Property10)                                                                     \
    P(11, OptReal, Property11)                                                                     \
    P(12, OptReal, Property12)                                                                     \
    P(13, OptReal, Property13)                                                                     \
    P(14, OptReal, Property14)                                                                     \
    P(15, OptSize2DFloat, Property15)                                                              \
    P(16, Int, Property16)                                                                         \
    P(17, OptReal, Property17)                                                                     \
    P(18, OptReal, EnergyResolution)

// Imaging detector has rows 05 to 16: eleven P rows and the C row 13, giving 23 accessors. It
// holds the only plain Real (09) and the only RectangleInt (08) in any table. Row 07 is Size2DInt,
// 05 is Text and DarkGainCorrectionType (14) is plain Int. Row 13 names IImagingDetectorItems as
// its collection and IImagingDetectorItem as its item, which matches the name of the table that
// follows.
#define NORWEL_IMAGING_DETECTOR_PROPERTIES(P, C)                                                   \
    P(05, Text, Property05)                                                                        \
    P(06, OptReal, Property06)                                                                     \
    P(07, Size2DInt, Property07)                                                                   \
    P(08, RectangleInt, Property08)                                                                \
    P(09, Real, Property09)                                                                        \
    P(10, OptReal, Property10)                                                                     \
    P(11, OptReal, Property11)                                                                     \
    P(12, OptReal, Property12)                                                                     \
    C(13, IImagingDetectorItems, IImagingDetectorItem, Property13)                                 \
    P(14, Int, DarkGainCorrectionType)                                                             \
    P(15, OptVector2D, Property15)                                                                 \
    P(16, OptReal, Property16)

// Imaging detector item has 2 P rows, both plain Text, giving 4 accessors. It is the only table
// whose rows all have a kind without the Opt prefix.
#define NORWEL_IMAGING_DETECTOR_ITEM_PROPERTIES(P, C)                                              \
    P(01, Text, Property01)                                                                        \
    P(02, Text, Property02)
