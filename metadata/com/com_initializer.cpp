/*
 * Initializes COM for the calling thread on construction and uninitializes it on destruction.
 */
#include "metadata/com/com_initializer.h"

#include "metadata/com/hresult.h"

namespace Norwel {

ComInitializer::ComInitializer(DWORD model) { HResult hr = CoInitializeEx(nullptr, model); }

ComInitializer::~ComInitializer() { CoUninitialize(); }

}  // namespace Norwel
