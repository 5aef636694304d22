#include "LibpqUnit.h"

#include "common/SharedLibrary.h"
#include "RecordReaderUnit.h"

#include <optional>
#include <string>

namespace {

// The run-time name of the library (package libpq5); the name without the version comes only with -dev.
constexpr const char* LibpqFileName = "libpq.so.5";

template <typename T> void Resolve(const TSharedLibrary& library, const char* name, T& entry) {
    TResult<void*> address = library.FindSymbol(name);
    if (!address) {
        throw ERecordsError(std::string("cannot use ") + LibpqFileName +
                                " for the PostgreSQL store: " + address.Why(),
                            ExitUnavailable);
    }
    entry = reinterpret_cast<T>(address.Value());
}

TLibpqFunctions Load(std::optional<TSharedLibrary>& library) {
    TResult<TSharedLibrary> loaded = TSharedLibrary::Load(LibpqFileName);
    if (!loaded) {
        throw ERecordsError(std::string("cannot load ") + LibpqFileName +
                                " for the PostgreSQL store (package libpq5): " + loaded.Why(),
                            ExitUnavailable);
    }
    library = std::move(loaded).Value();
    TLibpqFunctions f;
#define DOORLOCK_RESOLVE(name) Resolve(*library, #name, f.name)
    DOORLOCK_RESOLVE(PQconninfoParse);
    DOORLOCK_RESOLVE(PQconninfoFree);
    DOORLOCK_RESOLVE(PQfreemem);
    DOORLOCK_RESOLVE(PQconnectdbParams);
    DOORLOCK_RESOLVE(PQstatus);
    DOORLOCK_RESOLVE(PQerrorMessage);
    DOORLOCK_RESOLVE(PQfinish);
    DOORLOCK_RESOLVE(PQhost);
    DOORLOCK_RESOLVE(PQport);
    DOORLOCK_RESOLVE(PQdb);
    DOORLOCK_RESOLVE(PQuser);
    DOORLOCK_RESOLVE(PQexec);
    DOORLOCK_RESOLVE(PQexecParams);
    DOORLOCK_RESOLVE(PQsendQueryParams);
    DOORLOCK_RESOLVE(PQsetSingleRowMode);
    DOORLOCK_RESOLVE(PQgetResult);
    DOORLOCK_RESOLVE(PQresultStatus);
    DOORLOCK_RESOLVE(PQresultErrorMessage);
    DOORLOCK_RESOLVE(PQclear);
    DOORLOCK_RESOLVE(PQntuples);
    DOORLOCK_RESOLVE(PQgetisnull);
    DOORLOCK_RESOLVE(PQgetvalue);
#undef DOORLOCK_RESOLVE
    return f;
}

} // namespace

const TLibpqFunctions& Libpq() {
    // Kept beside the table because its pointers hold only while the library is loaded. If Load
    // throws, the table stays uninitialised and the next call tries again.
    static std::optional<TSharedLibrary> library;
    static const TLibpqFunctions functions = Load(library);
    return functions;
}
