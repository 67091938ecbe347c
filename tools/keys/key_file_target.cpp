/*
 * Finds the key file a command works on and holds what the command took until it is given back.
 * The path comes from the running server's image or, when the caller allows it and no server
 * answers, from the configuration file. The target then carries the attachment, the archives lock
 * and any new file not yet in place, so that one release undoes them before the tool fails.
 * Checking a file takes a lock on the file itself, apart from the archives lock.
 */
#include "tools/keys/key_file_target.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/keys/key_replace.h"
#include "tools/support/server_image.h"
#include "vyr.h"

namespace xoltool {
namespace {

// The file set's key file from the configuration file, for a server that
// does not run: -r names the repository, else the first one.
void locate_in_config(const SplitArgs& args, KeyFileTarget* target) {
  const StandardOptions given =
      check_options(args, standard_options(kOptionOptional, kOptionRequired));
  if (::access(vyr_get_logical("$TALX_REPOSITORY_DAT/config.dat"), F_OK) != 0)
    fail(kExitFailure, "no server runs for instance '" + instance_name() +
                           "' and there is no config.dat to find the key file in");
  TuneRecord tune{};
  ConfigData config{};
  xol_load_tune_data(&tune);
  if (StatusCode status = xol_load_config_data(&tune, &config); status != 0)
    fail(kExitFailure, "cannot load config.dat: " + status_text(status));
  // Without -r the search is skipped and the first repository stands; with -r, -1 means not found
  // yet and the loop ends at the first match.
  int32_t rep = given.repository.empty() ? 0 : -1;
  for (int32_t r = 0; r < config.number_reps && rep < 0; ++r)
    if (field_text(config.reps[r].record.name, sizeof config.reps[r].record.name) ==
        given.repository)
      rep = r;
  std::string problem;
  if (rep < 0 || rep >= config.number_reps) {
    problem = "no repository '" + given.repository + "' in config.dat";
  } else if (given.file_set > config.reps[rep].record.number_arcs) {
    problem = "repository has " + std::to_string(config.reps[rep].record.number_arcs) +
              " file sets, not " + std::to_string(given.file_set);
  } else {
    // File sets are numbered from 1 and the array from 0, so file set 3 is file_sets[2].
    target->path = native_path(key_file_path(config.reps[rep].file_sets[given.file_set - 1]));
  }
  xol_free_config_data(&config);
  // The reason waits in `problem` until here because fail does not return, and the configuration
  // data has to be freed first.
  if (!problem.empty()) fail(rep < 0 ? kExitNoRepository : kExitFailure, problem);
}

}  // namespace

std::string with_reason(const std::string& text, int error) {
  return error != 0 ? text + ": " + std::strerror(error) : text;
}

void KeyFileTarget::lock(ModuleId module) {
  if (!attached) return;
  StatusCode status = xolsys_lock_archives2(rep, module);
  if (status != 0) release_and_fail("archives lock: " + status_text(status));
  archives_locked = true;
}

void KeyFileTarget::release() {
  // The new file goes first, while the archives lock still keeps others out, and the detach comes
  // last because unlocking needs the attachment. The cleared flags make a second call do nothing.
  rewrite.reset();
  if (archives_locked) xolsys_unlock_archives(rep);
  archives_locked = false;
  if (attached) detach(&context);
  attached = false;
}

void KeyFileTarget::release_and_fail(const std::string& text) {
  release();
  fail(kExitFailure, text);
}

void locate(const SplitArgs& args, bool server_optional, KeyFileTarget* target) {
  const UtilityOptionSpec accepted = standard_options(kOptionOptional, kOptionRequired);
  if (server_optional) {
    AttachContext probe{};
    // The probe just tells whether a server runs; it is closed again, and attach below makes the
    // attachment that the target keeps.
    if (xol_internal_open(&probe) != 0) {
      locate_in_config(args, target);
      return;
    }
    xol_internal_close(probe.image, &probe);
  }
  attach(args, &target->context, accepted);
  target->attached = true;
  target->rep = target->context.rep;
  target->path = native_path(
      key_file_path(read_file_set(target->context.repositories[target->rep], target->context.arc)));
}

void refuse_if_open(KeyFileTarget& target) {
  const std::string holders = key_file_holders(target.path);
  if (holders.empty()) return;
  target.release_and_fail("the key file " + target.path + " is open in " + holders +
                          ": stop them first");
}

xol::btree::KeyFileReport checked(int fd, bool writable, std::vector<KeyRecord>* records) {
  // A lock that cannot be had is reported as a problem like a damaged file, and `records` is then
  // left as it was.
  const bool locked = (writable ? vyr_lockf_write(fd) : vyr_lockf_read(fd)) == 0;
  xol::btree::KeyFileReport report;
  if (locked) {
    report = xol::btree::check_key_file(fd, records, writable);
    vyr_unlockf(fd);
  } else {
    report.problem = "cannot lock it";
  }
  return report;
}

}  // namespace xoltool
