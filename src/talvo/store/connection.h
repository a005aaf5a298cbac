#pragma once
// The connection under a DB, for the store's own units and for the tests, benchmarks and fuzz
// targets that seed or inspect tables with SQL of their own. No other folder of src/ includes
// this (tools/check_layers.py refuses it): they reach the tables through the store's functions.
#include "talvo/store/db.h"

namespace talvo {

struct DBAccess {
    static sqlite::Connection& conn(DB& db) { return db.conn; }
};

inline sqlite::Connection& conn_of(DB& db) { return DBAccess::conn(db); }

}  // namespace talvo
