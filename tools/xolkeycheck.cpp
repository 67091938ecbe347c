// xolkeycheck: checks the key file of one file set with the library's
// key-file checker, or lists its records in key order.  xolkey's verify and
// dump commands run this program.
//
//   xolkeycheck -a N [-r R]          check; "ok: ..." or the first problem
//   xolkeycheck -a N [-r R] --dump   every record in key order, as CSV
//
// It reads under the repository's archives lock and the file's write lock,
// so that it can first complete a change a killed process left (and says
// so); with read access only it reads such a change through its journal.
// The checker is internal to the library, so this program links the
// library's objects statically: it is a whole process of its own.
#include <cstdio>
#include <string>
#include <vector>

#include "btree/checker.h"
#include "tools/key_records.h"
#include "tools/server_image.h"
#include "tools/tool_support.h"
#include "xolsys.h"

using namespace xoltool;

namespace {
constexpr ModuleId kModuleCheck = 1061;  // archive_check
}

int main(int argc, char** argv) {
  init(argc, argv, "xolkeycheck", "xolkeycheck.txt");
  SplitArgs args = split_args(argc, argv);
  bool dump = false;
  for (const auto& word : args.words) {
    if (word == "--dump") {
      dump = true;
    } else {
      usage_error("unexpected argument '" + word + "'");
    }
  }
  AttachContext context;
  const UtilityOptionSpec accepted = standard_options(kOptionOptional, kOptionRequired);
  attach(args, &context, accepted);
  const int32_t rep = context.rep;
  const std::string path = key_file_path(read_file_set(context.repositories[rep], context.arc));
  int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
  const bool writable = fd >= 0;
  if (!writable) fd = vyr_openf(path.c_str(), 0, 0);
  if (fd < 0) {
    detach(&context);
    fail(kExitFailure, "cannot open the key file " + native_path(path));
  }
  StatusCode status = xolsys_lock_archives2(rep, kModuleCheck);
  if (status != 0) {
    vyr_closef(fd);
    detach(&context);
    fail(kExitFailure, "archives lock: " + status_text(status));
  }
  std::vector<KeyRecord> records;
  xol::btree::KeyFileReport report;
  bool locked = (writable ? vyr_lockf_write(fd) : vyr_lockf_read(fd)) == 0;
  if (locked) {
    report = xol::btree::check_key_file(fd, dump ? &records : nullptr, writable);
    vyr_unlockf(fd);
  }
  xolsys_unlock_archives(rep);
  vyr_closef(fd);
  detach(&context);
  if (!locked) fail(kExitFailure, "cannot lock the key file " + native_path(path));
  if (report.recovered && dump) {
    std::fprintf(stderr, "xolkeycheck: completed a change that a stopped process left unfinished\n");
  }
  if (!report.ok) {
    fail(kExitFailure, "key file " + native_path(path) + " is damaged: " + report.problem);
  }
  if (dump) {
    for (const auto& record : records) std::printf("%s\n", format_key(record).c_str());
  } else {
    std::printf("ok: %lld records, %lld nodes, %d levels", static_cast<long long>(report.records),
                static_cast<long long>(report.nodes), report.levels);
    if (report.recovered) std::printf(", an unfinished change completed");
    if (report.pending) std::printf(", an unfinished change read through its journal");
    std::printf("\n");
  }
  return kExitOk;
}
