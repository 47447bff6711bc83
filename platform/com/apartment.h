#pragma once
// COM apartments, per thread.  The first CoInitializeEx of a thread answers S_OK,
// a repeat with the same model S_FALSE (each success needs its CoUninitialize), a
// different model RPC_E_CHANGED_MODE (no CoUninitialize owed).  A thread that
// entered no apartment still belongs to the process's multithreaded apartment while
// any thread is in it, as on the original platform.

#include "platform/com/types.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

HRESULT CoInitializeEx(void* reserved, DWORD coInit) noexcept;
HRESULT CoInitialize(void* reserved) noexcept;  // single-threaded apartment
void CoUninitialize() noexcept;

namespace comrt {
enum class Apartment { None, SingleThreaded, MultiThreaded };
// The apartment the calling thread entered itself (not the implicit one).
Apartment CurrentApartment() noexcept;
// True when COM may be used on this thread: it entered an apartment, or some thread
// of the process is in the multithreaded apartment.
bool ComUsableOnThisThread() noexcept;
}  // namespace comrt
