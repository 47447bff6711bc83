/*
 * Answers FormatMessageA from a fixed table of English system texts, and supplies the
 * LocalAlloc/LocalFree heap it hands text out from. FormatMessageA first checks the flags and the
 * language. It then gets the text from FindMessage, which sends failing Win32-facility HRESULTs to
 * their Win32 code. Finally it copies the text into the caller's buffer, or into a LocalAlloc
 * block whose pointer it stores through `buffer`. Every failure returns 0 after SetLastError, and
 * text from the allocating path must go back through LocalFree, which calls free.
 */
#include "platform/win32/format_message.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/win32/hresult.h"
#include "platform/win32/last_error.h"

namespace {

// The text carries its trailing CR LF and no NUL; its length comes from the string_view.
struct MessageText {
    DWORD id;
    std::string_view text;
};

// System texts of the codes this system meets.  HRESULTs of the Win32 facility
// (0x8007xxxx) share the text of their Win32 code.
constexpr MessageText kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY,
     "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_OUTOFMEMORY,
     "Not enough memory resources are available to complete this operation.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found.\r\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {ERROR_INVALID_FLAGS, "Invalid flags.\r\n"},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {static_cast<DWORD>(E_NOTIMPL), "Not implemented\r\n"},
    {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported\r\n"},
    {static_cast<DWORD>(E_POINTER), "Invalid pointer\r\n"},
    {static_cast<DWORD>(E_ABORT), "Operation aborted\r\n"},
    {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
    {static_cast<DWORD>(E_UNEXPECTED), "Catastrophic failure\r\n"},
    {static_cast<DWORD>(E_BOUNDS),
     "The operation attempted to access data outside the valid range\r\n"},
    {static_cast<DWORD>(CO_E_NOTINITIALIZED), "CoInitialize has not been called.\r\n"},
    {static_cast<DWORD>(RPC_E_CHANGED_MODE), "Cannot change thread mode after it is set.\r\n"},
    {static_cast<DWORD>(REGDB_E_CLASSNOTREG), "Class not registered\r\n"},
    {static_cast<DWORD>(CLASS_E_NOAGGREGATION),
     "Class does not support aggregation (or class object is remote)\r\n"},
    {static_cast<DWORD>(CLASS_E_CLASSNOTAVAILABLE),
     "ClassFactory cannot supply requested class\r\n"},
    {static_cast<DWORD>(CONNECT_E_NOCONNECTION), "The connection does not exist.\r\n"},
    {static_cast<DWORD>(CONNECT_E_ADVISELIMIT),
     "The connection point cannot accept more connections.\r\n"},
    {static_cast<DWORD>(CONNECT_E_CANNOTCONNECT),
     "The connection point cannot be connected to this sink.\r\n"},
    {static_cast<DWORD>(DISP_E_UNKNOWNINTERFACE), "Unknown interface.\r\n"},
    {static_cast<DWORD>(DISP_E_MEMBERNOTFOUND), "Member not found.\r\n"},
    {static_cast<DWORD>(DISP_E_PARAMNOTFOUND), "Parameter not found.\r\n"},
    {static_cast<DWORD>(DISP_E_TYPEMISMATCH), "Type mismatch.\r\n"},
    {static_cast<DWORD>(DISP_E_UNKNOWNNAME), "Unknown name.\r\n"},
    {static_cast<DWORD>(DISP_E_NONAMEDARGS), "No named arguments.\r\n"},
    {static_cast<DWORD>(DISP_E_BADVARTYPE), "Bad variable type.\r\n"},
    {static_cast<DWORD>(DISP_E_EXCEPTION), "Exception occurred.\r\n"},
    {static_cast<DWORD>(DISP_E_OVERFLOW), "Out of present range.\r\n"},
    {static_cast<DWORD>(DISP_E_BADINDEX), "Invalid index.\r\n"},
    {static_cast<DWORD>(DISP_E_UNKNOWNLCID), "Unknown language.\r\n"},
    {static_cast<DWORD>(DISP_E_ARRAYISLOCKED), "Memory is locked.\r\n"},
    {static_cast<DWORD>(DISP_E_BADPARAMCOUNT), "Invalid number of parameters.\r\n"},
    {static_cast<DWORD>(DISP_E_PARAMNOTOPTIONAL), "Parameter not optional.\r\n"},
    {static_cast<DWORD>(DISP_E_BADCALLEE), "Invalid callee.\r\n"},
    {static_cast<DWORD>(DISP_E_NOTACOLLECTION), "Does not support a collection.\r\n"},
    {static_cast<DWORD>(DISP_E_DIVBYZERO), "Division by zero.\r\n"},
    {static_cast<DWORD>(TYPE_E_LIBNOTREGISTERED), "Library not registered.\r\n"},
    {static_cast<DWORD>(TYPE_E_ELEMENTNOTFOUND), "Element not found.\r\n"},
};

// The result points into the static table, so it stays valid for the life of the program; null
// means the code has no text.
const std::string_view* FindMessage(DWORD id) noexcept {
    const HRESULT asHResult = static_cast<HRESULT>(id);
    // Only failing codes are remapped. E_OUTOFMEMORY, 0x8007000E, has facility 7 and is negative,
    // so it becomes code 0x000E = 14 and gets the text of ERROR_OUTOFMEMORY. E_INVALIDARG,
    // 0x80070057, becomes 87 the same way.
    if (HRESULT_FACILITY(asHResult) == FACILITY_WIN32 && FAILED(asHResult)) {
        // 0x8007xxxx: the Win32 code's text.
        id = HRESULT_CODE(asHResult);
    }
    // Linear search where the first match wins; the table is small.
    for (const MessageText& m : kMessages)
        if (m.id == id) return &m.text;
    return nullptr;
}

}  // namespace

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, void* arguments) noexcept {
    (void)source;
    (void)arguments;
    // Only the system table exists, so a call without FORMAT_MESSAGE_FROM_SYSTEM, or one asking
    // for a string or module source, is refused. A null `buffer` is refused too, since in allocate
    // mode it is the slot that receives the pointer.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
        (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) != 0 ||
        buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The low 10 bits are the primary language, and the sublanguage is ignored. LANG_USER_DEFAULT
    // is 0x400, which gives primary 0 (neutral, accepted); 0x0409 gives 9 (English, accepted).
    const WORD primary = languageId & 0x3FF;
    if (primary != LANG_NEUTRAL && primary != LANG_ENGLISH) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const std::string_view* text = FindMessage(messageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // The length excludes the NUL: "Unspecified error\r\n" is 19, so it needs 20 bytes.
    const DWORD length = static_cast<DWORD>(text->size());
    char* target = buffer;
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        // In allocate mode `size` is a minimum allocation, not a limit: the block is the larger of
        // length + 1 and size.
        const DWORD capacity = length + 1 > size ? length + 1 : size;
        target = static_cast<char*>(LocalAlloc(LMEM_FIXED, capacity));
        if (target == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        *reinterpret_cast<char**>(buffer) = target;
    } else if (size < length + 1) {
        // Without allocation the caller's buffer must hold the text and its NUL; E_FAIL into 4
        // bytes fails here.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Every path that reaches here has room for length + 1 bytes. The returned count leaves out
    // the NUL written after the text.
    std::memcpy(target, text->data(), length);
    target[length] = '\0';
    return length;
}

// A request for zero bytes is rounded up to 1, so that null only ever means the allocation failed.
HLOCAL LocalAlloc(unsigned flags, SIZE_T bytes) noexcept {
    void* memory = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(bytes == 0 ? 1 : bytes, 1)
                                                : std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

// free ignores null, and the result is always null, which callers read as success.
HLOCAL LocalFree(HLOCAL memory) noexcept {
    std::free(memory);
    return nullptr;
}
