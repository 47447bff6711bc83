#pragma once
// GUIDs as text.

#include "platform/com/types.h"

// Writes the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex,
// NUL-terminated) and returns 39, the units written with the NUL; 0 when the buffer
// holds fewer than 39 units.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int bufferLength) noexcept;
// Parses the registry form; CO_E_CLASSSTRING (E_INVALIDARG here) for anything else.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) noexcept;
HRESULT IIDFromString(LPCOLESTR text, IID* iid) noexcept;
