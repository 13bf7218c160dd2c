// The central call store: one PostgreSQL database that the collectors of several sites
// push their calls into, and that `dravik calls` and the web view read.
//
// Each collector keeps its own SQLite database; a Pusher thread sends what it stores to
// the central database in batches, one transaction each, from a high-water mark kept in
// the local database (table `central_push`). Delivery is at least once; the central key
// names a row by its content (site, the line's bytes, which copy of identical lines it
// is), so a batch sent twice, a restarted collector or a local database rebuilt from the
// journal adds nothing. When the local schema version changes (a re-parse of old rows),
// the mark starts again from the beginning and rows whose fields differ are updated.
#pragma once

#include "calls/central_connection.h"
#include "calls/pusher.h"
