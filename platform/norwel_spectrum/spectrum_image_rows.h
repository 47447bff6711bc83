#pragma once
// The spectrum server's own fast path beside the maker's interfaces: a
// reader that decodes a map row by row hands each row over in the server's
// compact form (compact_band.h), so no dense block is built.  Spectrum
// images of this server answer it through QueryInterface; other servers do
// not, and their callers write blocks instead.

#include "platform/com/com.h"
#include "platform/norwel_spectrum/compact_band.h"

namespace SpectrumLib {

struct ISpectrumImageRows : IUnknown {
    NORWEL_INTERFACE_ID(ISpectrumImageRows, "2594E19F-59EE-4784-835C-7D982D924161");
    // S_OK when every scan row is a band of its own, so rows can be replaced
    // one by one; S_FALSE otherwise.
    virtual HRESULT CanReplaceRows() = 0;
    // Replaces the values of scan row `row` with `values`, a band of one row
    // of this image built by BandBuilder of its element width, which it takes
    // on S_OK.  E_INVALIDARG for a row outside the image or a band of
    // another shape; E_NOTIMPL when rows cannot be replaced one by one.
    virtual HRESULT ReplaceRow(LONG row, NorwelSpectrumServer::CompactBand* values) = 0;
    // The dense values of scan rows [top, bottom) into buffer, laid out as
    // the image's stream (pixel after pixel, each pixel's bins together);
    // buffer holds (bottom - top) rows.  Leaves the stream's position alone,
    // so threads may read rows of their own at the same time.  E_INVALIDARG
    // for rows outside the image.
    virtual HRESULT ReadRows(LONG top, LONG bottom, BYTE* buffer) = 0;

protected:
    ~ISpectrumImageRows() = default;
};

}  // namespace SpectrumLib
