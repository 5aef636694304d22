#pragma once

// libpq, loaded at the first use of a PostgreSQL store. A run over Client.mdb, the usual installation, then
// never loads it and the two dozen libraries it brings (Kerberos, LDAP, TLS), whose loading alone takes
// longer than a room's query.

#include <libpq-fe.h>

// The entry points the tool uses, typed from libpq's declarations.
struct TLibpqFunctions {
    decltype(&::PQconninfoParse) PQconninfoParse = nullptr;
    decltype(&::PQconninfoFree) PQconninfoFree = nullptr;
    decltype(&::PQfreemem) PQfreemem = nullptr;
    decltype(&::PQconnectdbParams) PQconnectdbParams = nullptr;
    decltype(&::PQstatus) PQstatus = nullptr;
    decltype(&::PQerrorMessage) PQerrorMessage = nullptr;
    decltype(&::PQfinish) PQfinish = nullptr;
    decltype(&::PQhost) PQhost = nullptr;
    decltype(&::PQport) PQport = nullptr;
    decltype(&::PQdb) PQdb = nullptr;
    decltype(&::PQuser) PQuser = nullptr;
    decltype(&::PQexec) PQexec = nullptr;
    decltype(&::PQexecParams) PQexecParams = nullptr;
    decltype(&::PQsendQueryParams) PQsendQueryParams = nullptr;
    decltype(&::PQsetSingleRowMode) PQsetSingleRowMode = nullptr;
    decltype(&::PQgetResult) PQgetResult = nullptr;
    decltype(&::PQresultStatus) PQresultStatus = nullptr;
    decltype(&::PQresultErrorMessage) PQresultErrorMessage = nullptr;
    decltype(&::PQclear) PQclear = nullptr;
    decltype(&::PQntuples) PQntuples = nullptr;
    decltype(&::PQgetisnull) PQgetisnull = nullptr;
    decltype(&::PQgetvalue) PQgetvalue = nullptr;
};

// Loads libpq at the first call, every entry point checked; raises ERecordsError (ExitUnavailable) with the
// loader's reason when it cannot. The table lives as long as the process.
const TLibpqFunctions& Libpq();
