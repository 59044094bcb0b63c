// tolm-sqlite-pages: a loadable extension for the sqlite3 program that gives it the table
// `sqlite_dbpage` (the raw bytes of each page of a database file), which its `.recover` reads
// pages through. Debian's library is built without that table, so the program's recovery fails
// there with "SQL logic error" before it reads a page. Read-only: one row per page, from the
// database file itself (the store repairs a copy whose log was folded in first).
#include <sqlite3ext.h>

#include <cstring>

#include "base/release.h"

SQLITE_EXTENSION_INIT1

// The store loads only a reader of its own release.
[[gnu::used]] static const char kReleaseMark[] = TOLM_RELEASE_MARK;

namespace {

enum Column { kPageNumber = 0, kData = 1, kSchema = 2 };
// The plan's bits: which of the two constraints `filter` receives, in this order.
constexpr int kBySchema = 1;
constexpr int kByPage = 2;

struct Table {
  sqlite3_vtab base;
  sqlite3* db;
};

struct Cursor {
  sqlite3_vtab_cursor base;
  sqlite3_file* file;
  sqlite3_int64 page;
  sqlite3_int64 last;
  int page_size;
};

int connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  const int rc = sqlite3_declare_vtab(
      db, "CREATE TABLE x(pgno INTEGER PRIMARY KEY, data BLOB, schema HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  auto* table = static_cast<Table*>(sqlite3_malloc(sizeof(Table)));
  if (!table) return SQLITE_NOMEM;
  std::memset(table, 0, sizeof(Table));
  table->db = db;
  *out = &table->base;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* table) {
  sqlite3_free(table);
  return SQLITE_OK;
}

int best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  int schema = -1;
  int page = -1;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    // The schema is an argument: a plan without it where it was given is no plan.
    if (c.iColumn == kSchema) {
      if (!c.usable) return SQLITE_CONSTRAINT;
      schema = i;
    } else if (c.iColumn == kPageNumber && c.usable) {
      page = i;
    }
  }
  int next = 1;
  info->idxNum = 0;
  if (schema >= 0) {
    info->aConstraintUsage[schema].argvIndex = next++;
    info->aConstraintUsage[schema].omit = 1;
    info->idxNum |= kBySchema;
  }
  if (page >= 0) {
    info->aConstraintUsage[page].argvIndex = next++;
    info->aConstraintUsage[page].omit = 1;
    info->idxNum |= kByPage;
    info->idxFlags = SQLITE_INDEX_SCAN_UNIQUE;
    info->estimatedRows = 1;
    info->estimatedCost = 1.0;
  } else {
    info->estimatedCost = 1e6;
  }
  return SQLITE_OK;
}

int open_cursor(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cursor = static_cast<Cursor*>(sqlite3_malloc(sizeof(Cursor)));
  if (!cursor) return SQLITE_NOMEM;
  std::memset(cursor, 0, sizeof(Cursor));
  *out = &cursor->base;
  return SQLITE_OK;
}

int close_cursor(sqlite3_vtab_cursor* cursor) {
  sqlite3_free(cursor);
  return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* base, int plan, const char*, int, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<Cursor*>(base);
  auto* table = reinterpret_cast<Table*>(base->pVtab);
  const char* schema = "main";
  int arg = 0;
  if (plan & kBySchema) {
    const auto* given = sqlite3_value_text(argv[arg++]);
    if (given) schema = reinterpret_cast<const char*>(given);
  }
  cursor->page = 1;
  cursor->last = 0;
  cursor->file = nullptr;
  if (sqlite3_file_control(table->db, schema, SQLITE_FCNTL_FILE_POINTER, &cursor->file) !=
          SQLITE_OK ||
      !cursor->file || !cursor->file->pMethods)
    return SQLITE_OK;  // no such file: no pages
  // The page size from the file's header; a damaged header leaves the default.
  unsigned char header[18] = {};
  cursor->file->pMethods->xRead(cursor->file, header, sizeof header, 0);
  int size = (header[16] << 8) | header[17];
  if (size == 1) size = 65536;
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) size = 4096;
  cursor->page_size = size;
  sqlite3_int64 bytes = 0;
  cursor->file->pMethods->xFileSize(cursor->file, &bytes);
  const sqlite3_int64 pages = (bytes + size - 1) / size;
  if (plan & kByPage) {
    const sqlite3_int64 wanted = sqlite3_value_int64(argv[arg]);
    cursor->page = wanted;
    cursor->last = wanted >= 1 && wanted <= pages ? wanted : wanted - 1;
  } else {
    cursor->last = pages;
  }
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* base) {
  ++reinterpret_cast<Cursor*>(base)->page;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* base) {
  const auto* cursor = reinterpret_cast<Cursor*>(base);
  return cursor->page > cursor->last;
}

int column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int i) {
  auto* cursor = reinterpret_cast<Cursor*>(base);
  if (i == kPageNumber) {
    sqlite3_result_int64(ctx, cursor->page);
  } else if (i == kData) {
    auto* bytes = static_cast<unsigned char*>(sqlite3_malloc(cursor->page_size));
    if (!bytes) return SQLITE_NOMEM;
    // A short read (the file's last page cut off) leaves zeros, as SQLite itself reads it.
    std::memset(bytes, 0, static_cast<std::size_t>(cursor->page_size));
    cursor->file->pMethods->xRead(cursor->file, bytes, cursor->page_size,
                                  (cursor->page - 1) * cursor->page_size);
    sqlite3_result_blob(ctx, bytes, cursor->page_size, sqlite3_free);
  } else {
    sqlite3_result_text(ctx, "main", -1, SQLITE_STATIC);
  }
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
  *out = reinterpret_cast<Cursor*>(base)->page;
  return SQLITE_OK;
}

// Eponymous only (no xCreate): `sqlite_dbpage` exists on every connection that loaded it.
sqlite3_module make_module() {
  sqlite3_module m{};
  m.xConnect = connect;
  m.xBestIndex = best_index;
  m.xDisconnect = disconnect;
  m.xOpen = open_cursor;
  m.xClose = close_cursor;
  m.xFilter = filter;
  m.xNext = next;
  m.xEof = eof;
  m.xColumn = column;
  m.xRowid = rowid;
  return m;
}

sqlite3_module module = make_module();

}  // namespace

extern "C" [[gnu::visibility("default")]] int sqlite3_extension_init(
    sqlite3* db, char**, const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  return sqlite3_create_module(db, "sqlite_dbpage", &module, nullptr);
}
