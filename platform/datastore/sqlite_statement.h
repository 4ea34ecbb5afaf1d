// Owning handles for an SQLite connection and a prepared statement, with
// values always bound as parameters. A handle belongs to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datastore/model.h"

namespace platform::datastore {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

class Statement final {
 public:
  // An empty statement (ok() false) with the connection's error message when
  // the text does not compile.
  Statement(sqlite3* db, std::string_view sql);
  bool ok() const { return statement_ != nullptr; }
  // Binds the values to ?1..?n; false on failure.
  bool bindAll(const std::vector<AttributeValue>& values);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  AttributeValue column(int index) const;
  std::int64_t columnInt(int index) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

// Runs a statement without parameters or results; false (and the message in
// *error when given) on failure.
bool execute(sqlite3* db, std::string_view sql, std::string* error);
// Quotes an identifier the model has already checked.
std::string quoted(std::string_view identifier);
void setError(std::string* error, std::string message);

}  // namespace platform::datastore
