// Builds without the PostgreSQL client library (the Windows build): --pg gives a clear error.
#include "db/engine.h"

namespace kel::db {

std::unique_ptr<Database> open_postgres(const std::string&) {
    throw DbError("this build has no PostgreSQL support; load into SQLite with --db");
}

}  // namespace kel::db
