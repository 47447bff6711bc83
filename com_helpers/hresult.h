#pragma once
// COM results as exceptions: every COM call's HRESULT goes into an HResult, which
// throws HResultException for a failure code, carrying the texts of the thread's
// error object.

#include <stdexcept>
#include <string>

#include "platform/com/com.h"

namespace Norwel {

class HResultException : public std::runtime_error {
public:
    HResultException(HRESULT code, std::u16string source, std::u16string description,
                     std::u16string helpFile, DWORD helpContext);
    // The description widened byte by byte; no source, help file or context.  Used where
    // the program itself refuses a COM result (a null object, for instance).
    HResultException(HRESULT code, const std::string& description);
    HResultException(const HResultException&) = default;
    HResultException& operator=(const HResultException&) = default;
    ~HResultException() override;

    // "HRESULT 80004005: <system text>: <description>\nSource: <source>"; built once,
    // when the exception is made, so what() never allocates.
    const char* what() const noexcept override;

    HRESULT Code() const noexcept { return code_; }
    const std::u16string& Source() const noexcept { return source_; }
    const std::u16string& Description() const noexcept { return description_; }
    const std::u16string& HelpFile() const noexcept { return helpFile_; }
    DWORD HelpContext() const noexcept { return helpContext_; }

private:
    HRESULT code_;
    std::u16string source_;
    std::u16string description_;
    std::u16string helpFile_;
    DWORD helpContext_;
    std::string text_;
};

// The result of one COM call.  Written as `Norwel::HResult hr = object->Call(...);`
// so a failure becomes an exception at the call site.  Texts left empty (and a help
// context of 0) are taken from the thread's error object when the failure is thrown.
class HResult {
public:
    HResult() noexcept : code_(S_OK) {}
    HResult(HRESULT code);
    // The description widened byte by byte (each byte one UTF-16 unit).
    HResult(HRESULT code, const std::string& description);

    // Stores the code; a failure throws with the texts held so far, a success clears them.
    HResult& operator=(HRESULT code);

    [[noreturn]] void Throw() const;

    HRESULT Code() const noexcept { return code_; }
    operator HRESULT() const noexcept { return code_; }

private:
    HRESULT code_;
    std::u16string source_;
    std::u16string description_;
    std::u16string helpFile_;
    DWORD helpContext_ = 0;
};

// The system's message text for an HRESULT or Win32 error code, trailing white space
// removed; empty when the system has none.
std::string GetSystemErrorMessage(DWORD code);
inline std::string GetSystemErrorMessage(HRESULT code) {
    return GetSystemErrorMessage(static_cast<DWORD>(code));
}

// Drops the thread's error object.  Call it where a COM failure is deliberately
// ignored, so a later exception does not carry that failure's texts.
void DiscardErrorInfo() noexcept;

}  // namespace Norwel
