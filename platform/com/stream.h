#pragma once
// ISequentialStream: byte streams read or written in order.

#include "platform/com/unknown.h"

struct ISequentialStream : IUnknown {
    NORWEL_INTERFACE_ID(ISequentialStream, "0C733A30-2A1C-11CE-ADE5-00AA0044773D");

    // S_OK when `size` bytes were read, S_FALSE at the end of the stream (fewer read).
    virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
    virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;

protected:
    ~ISequentialStream() = default;
};

inline constexpr IID IID_ISequentialStream = ISequentialStream::IID_;
