// The directory openings of DB (the path form of the constructor,
// open_paged, open_read_only) and DB.compact.
#include <filesystem>
#include <string>

#include "args.h"
#include "borrow.h"
#include "db.h"
#include "engine/files/open.h"
#include "errors.h"

namespace quvelon::py {

namespace {

// One `path` argument of a static opening method, then `open_existing`.
PyObject* open_with(const char* sig_name, const EngineOptions& options, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"path"};
  // Not static, unlike the signatures in the other methods: sig_name differs between callers, and
  // a static would keep the name from whichever call came first.
  const Signature sig{sig_name, kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(sig, args, nargs, kwnames, argv)) return nullptr;
  std::string_view path;
  if (!to_text(argv[0], "path", path)) return nullptr;
  return guarded([&]() -> PyObject* {
    // No DB object exists yet, so there is no borrow to take. If opening throws, nothing has been
    // created; otherwise ownership of the engine moves into the new object.
    std::unique_ptr<Engine> engine = open_existing(std::filesystem::path(std::string(path)), options);
    return new_db_object(std::move(engine));
  });
}

}  // namespace

// Not wrapped in guarded, so exceptions from opening reach the caller, which has to handle them.
std::unique_ptr<Engine> open_path_engine(std::string_view path) {
  return open_existing(std::filesystem::path(std::string(path)), EngineOptions::read_write());
}

// The unnamed first parameter is unused because this is a static method.
PyObject* db_open_paged(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_with("DB.open_paged()", EngineOptions::paged_open(), args, nargs, kwnames);
}

PyObject* db_open_read_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_with("DB.open_read_only()", EngineOptions::read_only_open(), args, nargs, kwnames);
}

// Rewrites engine state, so it needs the exclusive borrow and fails while another borrow is
// active.
PyObject* db_compact(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return interruptible([&]() -> PyObject* {
    db->engine->compact();
    Py_RETURN_NONE;
  });
}

}  // namespace quvelon::py
