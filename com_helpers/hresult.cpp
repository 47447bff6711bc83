/*
 * Defines HResultException and the HResult guard that throws it. HResult checks a code on
 * construction or assignment. When the code fails, Throw takes the thread's error object and lets
 * any source, description or help fields already set win over those the object reports. The
 * exception's what() text is built once, at construction, from the code in hex, the system
 * message, the description and the source.
 */
#include "com_helpers/hresult.h"

#include <cctype>
#include <cstdio>
#include <utility>

#include "platform/com/atl.h"

namespace Norwel {

namespace {

std::u16string Widen(const std::string& text) {
    std::u16string wide;
    wide.reserve(text.size());
    // Each byte becomes the unit of equal value, 0 to 255, without sign extension for bytes above
    // 127.
    for (char c : text) wide.push_back(static_cast<unsigned char>(c));
    return wide;
}

// The low byte of each unit, as the system's narrow texts are made.
void AppendNarrowed(std::string& out, const std::u16string& text) {
    for (char16_t unit : text) out.push_back(static_cast<char>(unit & 0xFF));
}

std::string BuildText(HRESULT code, const std::u16string& source,
                      const std::u16string& description) {
    char digits[16];
    // Unpadded uppercase hex, so REGDB_E_CLASSNOTREG prints as 80040154.
    std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned>(code));
    std::string text = "HRESULT ";
    text += digits;
    const std::string system = GetSystemErrorMessage(code);
    // Example result: "HRESULT 80040154: Class not registered: CoCreateInstance({...})", with the
    // source on a following line when present.
    if (!system.empty()) text += ": " + system;
    if (!description.empty()) {
        text += ": ";
        AppendNarrowed(text, description);
    }
    if (!source.empty()) {
        text += "\nSource: ";
        AppendNarrowed(text, source);
    }
    return text;
}

// Copies a text handed out by the error object and frees it.
std::u16string TakeText(IErrorInfo* info, HRESULT (IErrorInfo::*get)(BSTR*)) {
    ATL::CComBSTR text;
    // A failing getter gives empty text, so building the exception continues without that field.
    if (FAILED((info->*get)(&text))) return {};
    return std::u16string(text.View());
}

}  // namespace

// BuildText reads the members because the parameters have already been moved from.
HResultException::HResultException(HRESULT code, std::u16string source, std::u16string description,
                                   std::u16string helpFile, DWORD helpContext)
    : std::runtime_error(""), code_(code), source_(std::move(source)),
      description_(std::move(description)), helpFile_(std::move(helpFile)),
      helpContext_(helpContext), text_(BuildText(code_, source_, description_)) {}

HResultException::HResultException(HRESULT code, const std::string& description)
    : HResultException(code, std::u16string(), Widen(description), std::u16string(), 0) {}

HResultException::~HResultException() = default;

const char* HResultException::what() const noexcept { return text_.c_str(); }

// Any failing code throws at once; success codes such as S_FALSE pass.
HResult::HResult(HRESULT code) : code_(code) {
    if (FAILED(code_)) Throw();
}

HResult::HResult(HRESULT code, const std::string& description)
    : code_(code), description_(Widen(description)) {
    if (FAILED(code_)) Throw();
}

// On success, the stored source, description and help fields are cleared so a later failure does
// not carry them; on failure, Throw still uses them.
HResult& HResult::operator=(HRESULT code) {
    code_ = code;
    if (FAILED(code_)) Throw();
    source_.clear();
    description_.clear();
    helpFile_.clear();
    helpContext_ = 0;
    return *this;
}

void HResult::Throw() const {
    ATL::CComPtr<IErrorInfo> info;
    GetErrorInfo(0, &info);  // hands the object over and clears it; it may be absent
    // Fields set on this HResult take priority; the error object only fills the ones that are
    // empty or zero.
    DWORD helpContext = helpContext_;
    std::u16string helpFile = helpFile_;
    std::u16string description = description_;
    std::u16string source = source_;
    if (info != nullptr) {
        if (helpContext == 0 && FAILED(info->GetHelpContext(&helpContext))) helpContext = 0;
        if (helpFile.empty()) helpFile = TakeText(info, &IErrorInfo::GetHelpFile);
        if (description.empty()) description = TakeText(info, &IErrorInfo::GetDescription);
        if (source.empty()) source = TakeText(info, &IErrorInfo::GetSource);
        info.Release();
    }
    throw HResultException(code_, std::move(source), std::move(description), std::move(helpFile),
                           helpContext);
}

std::string GetSystemErrorMessage(DWORD code) {
    char* buffer = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the buffer, which is freed with
    // LocalFree on every path below.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return {};
    std::size_t end = length;
    while (end > 0 && std::isspace(static_cast<unsigned char>(buffer[end - 1]))) --end;
    std::string text;
    // If assign throws, the buffer is freed before the exception propagates.
    try {
        text.assign(buffer, end);
    } catch (...) {
        LocalFree(buffer);
        throw;
    }
    LocalFree(buffer);
    return text;
}

// Clears the thread's error object so that a later Throw does not pick up one left from an earlier
// call.
void DiscardErrorInfo() noexcept { SetErrorInfo(0, nullptr); }

}  // namespace Norwel
