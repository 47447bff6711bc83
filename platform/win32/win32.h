#pragma once
// The Win32 base of this platform: scalar types, HRESULT and error codes, GUIDs,
// the thread's last error, system message texts and code-page conversions.

#include "platform/win32/code_page.h"
#include "platform/win32/format_message.h"
#include "platform/win32/guid.h"
#include "platform/win32/hresult.h"
#include "platform/win32/last_error.h"
#include "platform/win32/types.h"
