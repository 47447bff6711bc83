#pragma once
// The COM runtime of this platform: interfaces, BSTR, VARIANT, SAFEARRAY, error
// objects, apartments, object creation and dates.  ATL's subset is in atl.h.
//
// Interface ids: every interface declares NORWEL_INTERFACE_ID(I, "...") in its body;
// uuidof<I>() gives the IID (see unknown.h).

#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/class_table.h"
#include "platform/com/dates.h"
#include "platform/com/dispatch.h"
#include "platform/com/error_info.h"
#include "platform/com/guid_string.h"
#include "platform/com/live_objects.h"
#include "platform/com/safearray.h"
#include "platform/com/stream.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/win32/win32.h"
