/*
 * Converts between AttributeValue and SQLite's own types around one prepared statement. The
 * constructor compiles the text, ok() tells whether that worked, and then values are bound, the
 * statement is stepped and columns of the current row are read. execute() takes the same path
 * without the binding.
 */
#include "platform/datastore/sqlite_statement.h"

namespace platform::datastore {

Statement::Statement(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The explicit length means the text needs no terminating zero. Empty text compiles to SQLITE_OK
  // with a null statement, so ok() is false then too.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) ==
      SQLITE_OK) {
    statement_.reset(raw);
  } else if (raw) {
    sqlite3_finalize(raw);
  }
}

bool Statement::bindAll(const std::vector<AttributeValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to ?1.
    const int index = static_cast<int>(i) + 1;
    const auto& value = values[i];
    int rc = SQLITE_OK;
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement_.get(), index, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(statement_.get(), index, *real);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      // SQLITE_TRANSIENT makes SQLite copy the text, so `values` may be gone before step() runs.
      rc = sqlite3_bind_text64(statement_.get(), index, text->data(), text->size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(statement_.get(), index);
    }
    if (rc != SQLITE_OK) return false;
  }
  return true;
}

int Statement::step() {
  return sqlite3_step(statement_.get());
}

AttributeValue Statement::column(int index) const {
  auto* statement = statement_.get();
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(statement, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, index);
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a zero-length blob, which becomes an empty string below.
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, index));
      const int size = sqlite3_column_bytes(statement, index);
      return std::string(bytes ? bytes : "", bytes ? static_cast<std::size_t>(size) : 0);
    }
    default:
      return std::monostate{};
  }
}

std::int64_t Statement::columnInt(int index) const {
  return sqlite3_column_int64(statement_.get(), index);
}

bool execute(sqlite3* db, std::string_view sql, std::string* error) {
  Statement statement(db, sql);
  // A statement that yields a row returns SQLITE_ROW and counts as failed here.
  if (!statement.ok() || statement.step() != SQLITE_DONE) {
    setError(error, sqlite3_errmsg(db));
    return false;
  }
  return true;
}

std::string quoted(std::string_view identifier) {
  std::string out = "\"";
  for (const char c : identifier) {
    // An embedded quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void setError(std::string* error, std::string message) {
  if (error) *error = std::move(message);
}

}  // namespace platform::datastore
