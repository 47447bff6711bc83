// Class-table entries of the value classes and the optional-text class.

#include "platform/norwel_metadata/value_servers.h"

namespace NorwelMetadataServers::detail {
namespace {

// Each value class gets a registration that points its CLSID at CreateForClassTable, so creating
// one counts as one server call.
#define NORWEL_REGISTER_VALUE_CLASS(Class, Components, iid, clsid)                                 \
    const ComClassRegistration Class##Registration{CLSID_##Class,                                  \
                                                   &CreateForClassTable<Class##Object>};
NORWEL_VALUE_CLASSES(NORWEL_REGISTER_VALUE_CLASS)
#undef NORWEL_REGISTER_VALUE_CLASS

const ComClassRegistration OptionalStringRegistration{
    // Optional text is served by the generic OptionalObject over IOptionalString.
    CLSID_OptionalString, &CreateForClassTable<OptionalObject<IOptionalString>>};

}  // namespace
}  // namespace NorwelMetadataServers::detail
