// Records laid into the database file of a daemon's root before corvid
// starts, written by the store itself.
#pragma once

#include "store/db.h"
#include "temp_dir.h"

#include <filesystem>

// Lays records into the database file of a root before corvid starts.
class Seeder {
public:
  explicit Seeder(const TempDir& root) {
    std::filesystem::create_directories(root.file("opt/data"));
    std::filesystem::create_directories(root.file("opt/cfg"));
    d_ = new db_t{};
    ok_ = db_init(d_, root.file("opt/data/data.dbf").c_str(), root.file("opt/cfg/").c_str(),
                  DB_FLAG_CHECK) == 0 &&
          db_open(d_) == 0;
  }
  ~Seeder() { close(); }
  bool ok() const { return ok_; }
  template <typename R> int store(R* rec, int kind) {
    rec->id = kind;
    return db_write_confirmed(d_, rec, sizeof *rec, 5000);
  }
  void close() {
    if (d_) db_shut(d_);
    delete d_;
    d_ = nullptr;
  }

private:
  db_t* d_;
  bool ok_ = false;
};
