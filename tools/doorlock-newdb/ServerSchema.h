#pragma once

#include <string>

// Creates the record store's tables on a PostgreSQL server, all or none, refusing a database that already
// has either table. Returns the exit code (0, 64 for a connection string libpq cannot read, 73 otherwise)
// after printing what happened; the connection string itself is never printed, as it may hold a password.
int CreateSchemaOnServer(const std::string& connectionString);

// Adds the schema's indexes that the database lacks, without holding up the desks' writes, and drops the
// ones they supersede; rows are never touched. The exit code as above; 73 also when the database has no
// record store.
int UpgradeSchemaOnServer(const std::string& connectionString);
