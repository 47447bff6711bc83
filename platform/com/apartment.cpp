/*
 * Keeps a per-thread apartment record and one process-wide count of the threads in the
 * multithreaded apartment. CoInitializeEx and CoUninitialize nest per thread. Only the first entry
 * and the last matching exit touch the shared count. ComUsableOnThisThread checks the thread's own
 * record first and then the shared count.
 */
#include "platform/com/apartment.h"

#include <atomic>

namespace {

// kind is meaningful only while initCount is above 0; initCount counts the successful entries
// still owed a CoUninitialize.
struct ThreadApartment {
    comrt::Apartment kind = comrt::Apartment::None;
    unsigned initCount = 0;
};
thread_local ThreadApartment t_apartment;

// Threads of the process that are in the multithreaded apartment.
std::atomic<int> g_mtaThreads{0};

}  // namespace

HRESULT CoInitializeEx(void* reserved, DWORD coInit) noexcept {
    constexpr DWORD kKnown =
        COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
    // COINIT_MULTITHREADED is 0, so any flags without the apartment-threaded bit select the
    // multithreaded model.
    if (reserved != nullptr || (coInit & ~kKnown) != 0) return E_INVALIDARG;
    const comrt::Apartment wanted = (coInit & COINIT_APARTMENTTHREADED) != 0
                                        ? comrt::Apartment::SingleThreaded
                                        : comrt::Apartment::MultiThreaded;
    ThreadApartment& a = t_apartment;
    if (a.initCount > 0) {
        // A refused change does not raise initCount, so the caller owes nothing for it.
        if (a.kind != wanted) return RPC_E_CHANGED_MODE;
        ++a.initCount;
        return S_FALSE;
    }
    a.kind = wanted;
    a.initCount = 1;
    if (wanted == comrt::Apartment::MultiThreaded) g_mtaThreads.fetch_add(1);
    return S_OK;
}

HRESULT CoInitialize(void* reserved) noexcept {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() noexcept {
    ThreadApartment& a = t_apartment;
    if (a.initCount == 0) return;  // unbalanced call: ignored, as on the original platform
    // Only the exit that brings the count to 0 leaves the apartment and, for a multithreaded one,
    // lowers the process count.
    if (--a.initCount == 0) {
        if (a.kind == comrt::Apartment::MultiThreaded) g_mtaThreads.fetch_sub(1);
        a.kind = comrt::Apartment::None;
    }
}

namespace comrt {

Apartment CurrentApartment() noexcept { return t_apartment.kind; }

bool ComUsableOnThisThread() noexcept {
    return t_apartment.initCount > 0 || g_mtaThreads.load() > 0;
}

}  // namespace comrt
