// Reading the call database from a server: read-only connections kept for the next
// request, and the reads a live view makes besides searches. A Database is one thread's
// at a time: a lease gives a connection to one request until it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calls/database.h"

namespace calls {

class ReadPool {
 public:
  explicit ReadPool(std::string path) : path_(std::move(path)) {}

  class Lease {
   public:
    Lease(ReadPool& pool, std::unique_ptr<Database> db) : pool_(&pool), db_(std::move(db)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Database& operator*() { return *db_; }
    Database* operator->() { return db_.get(); }
    // A connection that failed is not used again.
    void Discard() { db_.reset(); }

   private:
    ReadPool* pool_;
    std::unique_ptr<Database> db_;
  };

  // A kept connection, else a new one. Throws as Database(path, kRead) does.
  Lease Acquire();

 private:
  void Return(std::unique_ptr<Database> db);

  std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Database>> free_;
};

// Whether the connection reads the file as it was when opened, blind to a collector's
// write-ahead log (a reader that may not make the -shm file beside a database nobody had
// open).
bool ReadsFrozenFile(Database& db);

struct NewestCall {
  std::int64_t id = -1;  // -1: no call yet
  std::string stored;    // when it was stored, else its start
};
NewestCall ReadNewestCall(Database& db);

}  // namespace calls
