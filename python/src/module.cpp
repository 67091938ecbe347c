// The extension xolsys._xolsys: the C++ side of the package, kept thin.  The
// package (xolsys/__init__.py) turns times into (seconds, microseconds)
// pairs before they come here and wraps what comes back in its own types.
//
// Every call that may wait for a lock or the disk runs with the
// interpreter's lock released; what touches Python objects runs with it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/src/configuration.h"
#include "python/src/failure.h"
#include "python/src/instance_scope.h"
#include "python/src/key_file_handle.h"
#include "python/src/served_totals.h"
#include "tools/support/server_image.h"

namespace py = pybind11;
using xolpy::Failure;
using xolpy::KeyFileHandle;

namespace {

// A row of records(): times as float seconds, an open end as NaN.
struct RecordRow {
  // These names become the field names of the numpy dtype registered in the module body. A new
  // field must be added there too, and to the positional initialiser in record_array.
  int32_t id;
  double start;
  double end;
  int32_t aux1, aux2, aux3, aux4;
};

using TimePair = std::pair<int32_t, int32_t>;  // seconds, microseconds

// Text of the file system and the stored records, which need not be UTF-8,
// as Python's os module decodes names: undecodable bytes as surrogates.
py::str text(const std::string& bytes) {
  // The decoder returns a new reference, which the str takes over; borrowing it would leak one
  // string per call.
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<py::ssize_t>(bytes.size())));
}

// Takes the pair as it stands, without carrying or checking microseconds. Seconds of -1 make a
// time that is_open reads as open.
Timestamp timestamp(const TimePair& time) { return Timestamp{time.first, time.second}; }

// An open end (seconds -1) has no time.
bool is_open(const Timestamp& t) { return t.seconds == -1; }

// Seconds 5 and microseconds 250000 give 5.25. For seconds within 32 bits a double still keeps
// neighbouring microseconds apart. An open end would come out as -1.0, so the record conversions
// ask is_open first.
double seconds(const Timestamp& t) {
  return static_cast<double>(t.seconds) + static_cast<double>(t.microseconds) / 1e6;
}

// (id, start, end or None, aux1, aux2, aux3, aux4), the fields of xolsys.Record.
py::tuple record_tuple(const KeyRecord& r) {
  // Both branches are made py::object because the conditional needs one common type.
  py::object end = is_open(r.end) ? py::object(py::none()) : py::object(py::float_(seconds(r.end)));
  return py::make_tuple(r.id, seconds(r.start), end, r.aux1, r.aux2, r.aux3, r.aux4);
}

py::tuple answer_tuple(const KeyFileHandle::Answer& answer) {
  // Without a record the second item is None, so that a default record is not taken for a stored
  // one. Other outcomes carry the record that answers.
  if (answer.outcome == SEARCH_NO_RECORD) return py::make_tuple(answer.outcome, py::none());
  return py::make_tuple(answer.outcome, record_tuple(answer.record));
}

py::array_t<RecordRow> record_array(const std::vector<KeyRecord>& records) {
  py::array_t<RecordRow> array(static_cast<py::ssize_t>(records.size()));
  RecordRow* rows = array.mutable_data();
  // The array is allocated while the interpreter's lock is held; the loop then writes plain memory
  // no Python code can see yet. Being declared after the array, this guard ends first on return,
  // so the lock is back before the array's destructor runs.
  py::gil_scoped_release unlocked;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const KeyRecord& r = records[i];
    // A float column cannot hold None as record_tuple does. NaN compares false with every number,
    // so a filter such as end > x drops records that are still open.
    const double end = is_open(r.end) ? NAN : seconds(r.end);
    rows[i] = RecordRow{r.id, seconds(r.start), end, r.aux1, r.aux2, r.aux3, r.aux4};
  }
  return array;
}

// Damage is reported here as ok and problem, not raised, unlike records() and count(), whose walk
// throws for a damaged file.
py::dict findings(const xol::btree::KeyFileReport& report) {
  py::list repeats;
  for (const auto& repeat : report.repeats)
    repeats.append(py::make_tuple(repeat.key.id, seconds(repeat.key.start), repeat.count));
  py::list fill;
  for (const auto& level : report.fill) fill.append(py::make_tuple(level.nodes, level.keys));
  py::dict out;
  out["ok"] = report.ok;
  out["problem"] = report.problem;
  out["records"] = report.records;
  out["nodes"] = report.nodes;
  out["levels"] = report.levels;
  out["fill"] = fill;
  out["file_size"] = report.file_size;
  out["recovered"] = report.recovered;
  out["pending"] = report.pending;
  out["repeated_keys"] = report.repeated_keys;
  out["repeats"] = repeats;
  out["journal"] = report.journal;
  return out;
}

py::dict configuration_dict(const xolpy::Configuration& config) {
  py::list repositories;
  for (const auto& repository : config.repositories) {
    const RepositoryRecord& r = repository.record;
    py::list file_sets;
    for (const auto& file_set : repository.file_sets) {
      py::dict set;
      set["number"] = file_set.number;
      set["path"] = text(file_set.path);
      set["key_file"] = text(file_set.key_file);
      set["status"] = file_set.status;
      set["t1"] = seconds(file_set.t1);
      set["t2"] = seconds(file_set.t2);
      set["size"] = file_set.size;
      file_sets.append(set);
    }
    py::dict rep;
    rep["number"] = repository.number;
    rep["name"] = text(xoltool::field_text(r.name, sizeof r.name));
    rep["path"] = text(xoltool::field_text(r.path, sizeof r.path));
    rep["backup_path"] = text(xoltool::field_text(r.backup_path, sizeof r.backup_path));
    rep["points"] = r.number_points;
    rep["queue_size"] = r.queue_size;
    rep["size"] = r.size;
    rep["threshold"] = r.threshold;
    rep["timespan"] = r.timespan;
    rep["arc_future"] = r.arc_future;
    rep["arc_past"] = r.arc_past;
    rep["cache_size"] = r.cache_size;
    // Exactly 1 counts as active; any other stored value gives False.
    rep["backup_active"] = r.backup_active == 1;
    rep["file_sets"] = file_sets;
    repositories.append(rep);
  }
  py::dict out;
  out["instance"] = config.instance;
  out["server_pid"] = config.server_pid;
  out["default_repository"] = config.default_repository;
  out["repositories"] = repositories;
  return out;
}

// Failure into the package's exception of its kind.
void raise_failure(const Failure& failure) {
  // These two kinds become the built-in ValueError, which gets the reason alone, without error
  // number or path.
  if (failure.kind == Failure::Kind::kClosed || failure.kind == Failure::Kind::kValue) {
    PyErr_SetObject(PyExc_ValueError, text(failure.reason).ptr());
    return;
  }
  const char* name = "Error";
  switch (failure.kind) {
    case Failure::Kind::kNotFound:
      name = "NotFoundError";
      break;
    case Failure::Kind::kKeyExists:
      name = "KeyExistsError";
      break;
    case Failure::Kind::kNoRecord:
      name = "NoRecordError";
      break;
    default:
      break;
  }
  // The exception classes live in the Python package, so they are looked up when a failure is
  // raised; once xolsys is loaded the import is a mere lookup.
  py::object type = py::module_::import("xolsys").attr(name);
  py::object error = failure.error != 0 ? py::object(py::int_(failure.error)) : py::none();
  py::object path = failure.path.empty() ? py::none() : py::object(text(failure.path));
  // The classes are called with error number, reason and path, None standing for an unknown number
  // or path. A missing key file on Linux gives NotFoundError(2, "cannot open the key file: No such
  // file or directory", path).
  py::object exception = type(error, text(failure.reason), path);
  PyErr_SetObject(type.ptr(), exception.ptr());
}

}  // namespace

PYBIND11_MODULE(_xolsys, m) {
  m.doc() = "The C++ side of the xolsys package; use the package, not this module.";
  PYBIND11_NUMPY_DTYPE(RecordRow, id, start, end, aux1, aux2, aux3, aux4);
  // Runs after the release guards have unwound, so the interpreter's lock is held again.
  // Exceptions other than Failure leave the lambda and go on to pybind11's other translators.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const Failure& failure) {
      raise_failure(failure);
    }
  });
  using release = py::call_guard<py::gil_scoped_release>;

  // The release guard suits methods with plain C++ arguments and results, which pybind11 converts
  // outside it. Waiting with the interpreter's lock held could hang the process: a thread holding
  // the file's lock through another handle could not run its unlock().
  py::class_<KeyFileHandle>(m, "KeyFileHandle")
      .def(py::init<const std::string&, bool, bool>(), py::arg("path"), py::arg("writable"),
           py::arg("create"), release())
      .def("close", &KeyFileHandle::close, release())
      .def_property_readonly("closed", &KeyFileHandle::closed)
      .def_property_readonly("writable", &KeyFileHandle::writable)
      .def("search",
           [](KeyFileHandle& file, int32_t id, const TimePair& time) {
             KeyFileHandle::Answer answer;
             {
               // The inner scope ends before answer_tuple makes Python objects; if the search
               // throws, unwinding takes the lock back as well.
               py::gil_scoped_release unlocked;
               answer = file.search(id, timestamp(time));
             }
             return answer_tuple(answer);
           })
      .def("last",
           [](KeyFileHandle& file, int32_t id) {
             KeyFileHandle::Answer answer;
             {
               py::gil_scoped_release unlocked;
               answer = file.last(id);
             }
             return answer_tuple(answer);
           })
      .def(
          "insert",
          [](KeyFileHandle& file, int32_t id, const TimePair& start, const TimePair& end,
             int32_t aux1, int32_t aux2, int32_t aux3, int32_t aux4, bool allow_duplicates) {
            // Filled by position: the four aux values share a type, so a swapped pair would still
            // compile.
            file.insert(KeyRecord{id, timestamp(start), timestamp(end), aux1, aux2, aux3, aux4},
                        allow_duplicates);
          },
          release())
      .def(
          "update",
          [](KeyFileHandle& file, int32_t id, const TimePair& start, const TimePair& end,
             std::optional<int32_t> aux3, std::optional<int32_t> aux4) {
            // The id and start pick the record and stay unchanged; the end is replaced each time,
            // while an aux value of None keeps what is stored.
            file.update(id, timestamp(start), timestamp(end), aux3, aux4);
          },
          release())
      .def(
          "delete",
          [](KeyFileHandle& file, int32_t id, const TimePair& start) {
            // A key that is not stored raises NoRecordError and leaves the file's records alone.
            file.remove(id, timestamp(start));
          },
          release())
      .def("records",
           [](KeyFileHandle& file, std::optional<int32_t> id, std::optional<TimePair> start,
              std::optional<TimePair> end) {
             // The range tests a record's start, not its end: from 10 to 20, starts of 10 and
             // 19.999999 are kept, while a start of 20, or of 9 with an end of 15, is not. The
             // whole file is walked before filtering, so a narrow range does not shorten the read.
             KeyFileHandle::Range range;
             range.id = id;
             if (start) range.start = timestamp(*start);
             if (end) range.end = timestamp(*end);
             std::vector<KeyRecord> records;
             {
               py::gil_scoped_release unlocked;
               records = file.records(range);
             }
             // Must be called with the interpreter's lock held, since it allocates the array and
             // then releases the lock itself.
             return record_array(records);
           })
      .def("count", &KeyFileHandle::count, release())
      .def("verify",
           [](KeyFileHandle& file) {
             xol::btree::KeyFileReport report;
             {
               py::gil_scoped_release unlocked;
               report = file.verify();
             }
             return findings(report);
           })
      .def("lock", &KeyFileHandle::lock, release())
      .def("unlock", &KeyFileHandle::unlock, release());

  m.def(
      "lock_metrics_json",
      [](std::optional<std::string> instance, bool per_process) {
        py::gil_scoped_release unlocked;
        // Attaching may wait for another call's attachment, hence the release before it. The
        // attachment ends before the interpreter's lock is taken back, so other attaching calls
        // are not held up by that wait.
        xolpy::Attached attached(instance);
        return xolpy::served_totals_json(attached.context(), attached.instance(), per_process);
      },
      py::arg("instance"), py::arg("per_process"));
  m.def("config", [](std::optional<std::string> instance) {
    xolpy::Configuration config;
    {
      py::gil_scoped_release unlocked;
      // The server is already detached when this returns; the dict is built from the copies.
      config = xolpy::read_configuration(instance);
    }
    return configuration_dict(config);
  });
}
