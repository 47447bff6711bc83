#pragma once
// Plain value types of the metadata record.  They mirror the value objects of
// the maker's type library, member for member in property order.

#include <compare>
#include <cstdint>

namespace Norwel::MetadataLib {

struct FloatVector2D {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const FloatVector2D&, const FloatVector2D&) = default;
};

struct FloatVector3D {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    friend bool operator==(const FloatVector3D&, const FloatVector3D&) = default;
};

struct Size2DFloat {
    double width = 0.0;
    double height = 0.0;
    friend bool operator==(const Size2DFloat&, const Size2DFloat&) = default;
};

struct Size2DInt {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size2DInt&, const Size2DInt&) = default;
};

struct RectangleFloat {
    double left = 0.0;
    double top = 0.0;
    double right = 0.0;
    double bottom = 0.0;
    friend bool operator==(const RectangleFloat&, const RectangleFloat&) = default;
};

struct RectangleInt {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    friend bool operator==(const RectangleInt&, const RectangleInt&) = default;
};

struct RangeFloat {
    double begin = 0.0;
    double end = 0.0;
    friend bool operator==(const RangeFloat&, const RangeFloat&) = default;
};

// Six doubles in the order of the six properties of the COM matrix object.
struct TransformationMatrix2D {
    double m11 = 0.0;
    double m12 = 0.0;
    double m21 = 0.0;
    double m22 = 0.0;
    double offsetX = 0.0;
    double offsetY = 0.0;
    friend bool operator==(const TransformationMatrix2D&, const TransformationMatrix2D&) = default;
};

// Count of 100-ns ticks since 1970-01-01 00:00:00, no time zone applied.
struct TimePoint {
    std::int64_t ticks = 0;
    friend auto operator<=>(const TimePoint&, const TimePoint&) = default;
};

}  // namespace Norwel::MetadataLib
