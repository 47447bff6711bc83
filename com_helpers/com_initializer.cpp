/*
 * Joins a COM apartment through CoInitializeEx for the object's lifetime and leaves it on
 * destruction.
 */
#include "com_helpers/com_initializer.h"

#include "com_helpers/hresult.h"

namespace Norwel {

// HResult throws when CoInitializeEx fails; the destructor's CoUninitialize ends the apartment
// entered here.
ComInitializer::ComInitializer(DWORD model) { HResult hr = CoInitializeEx(nullptr, model); }

ComInitializer::~ComInitializer() { CoUninitialize(); }

}  // namespace Norwel
