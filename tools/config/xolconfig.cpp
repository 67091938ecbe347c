// xolconfig: the history configuration, from the files or from the live image,
// and changes to config.dat.
//
//   xolconfig [print]        print the configuration of tune.dat and
//                            config.dat; with no config.dat, the defaults
//                            a first load makes.  Writes nothing: the files
//                            are loaded from copies in a private folder
//   xolconfig image [-r R] [--json]
//                            attach to the running server and print the live
//                            image: header, repositories, file sets, maps
//   xolconfig status [-r R] [--json]
//                            the running server, the processes attached,
//                            key files, journals and a backup in progress
//   xolconfig create | add-repository | rename-repository |
//             remove-repository | add-fileset | set   [--dry-run]
//                            change config.dat: each change is checked, then
//                            written by the library's save (a new file renamed
//                            over the old); --dry-run prints the result instead
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/instance_cleanup.h"
#include "tools/config/config_edit.h"
#include "tools/config/server_status.h"
#include "tools/support/map_file.h"
#include "tools/support/server_image.h"
#include "tools/support/tool_support.h"
#include "xolsys.h"

using namespace xoltool;

namespace {

// Seconds with the largest unit that divides them: "86400 s (1 d)".
std::string span_text(long long seconds) {
  // The plain count in seconds is kept in every case, so the exact stored number can be read
  // whatever the scaled figure rounds to.
  std::string text = std::to_string(seconds) + " s";
  struct Unit {
    long long seconds;
    const char* name;
  };
  static const Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "min"}};
  for (const Unit& u : kUnits) {
    // The units run from large to small, so the first that is not longer than the span is taken:
    // 5400 s passes over d and gives "5400 s (1.5 h)". %.4g keeps four significant digits, so
    // 100000 s shows as 1.157 d.
    if (seconds >= u.seconds) {
      char scaled[32];
      std::snprintf(scaled, sizeof scaled, " (%.4g %s)",
                    static_cast<double>(seconds) / static_cast<double>(u.seconds), u.name);
      return text + scaled;
    }
  }
  // Spans under a minute end here without a unit, and so do zero and negative values: 45 gives "45
  // s".
  return text;
}

// The date is followed by the raw seconds, with the microseconds padded to six digits so that 5
// reads as .000005 and not as .5. When the library has no date text for the value, the null is
// replaced by an empty string, as printf's %s must not be given a null.
std::string time_text(const Timestamp& t) {
  const char* date = vyr_date_to_str(&t.seconds);
  char text[96];
  std::snprintf(text, sizeof text, "%s   %d.%06d", date != nullptr ? date : "", t.seconds,
                t.microseconds);
  return text;
}

// The configuration as the library prints it, with the sizes and time spans
// in units beside their numbers.
void print_config(const ConfigData& config) {
  std::printf("\nHEADER:\n\n   number_reps:   %d\n\n", config.number_reps);
  for (int32_t r = 0; r < config.number_reps; ++r) {
    const RepositoryRecord& rec = config.reps[r].record;
    std::printf("HISTORY SET:\n\n");
    std::printf("   Name:            %s\n", field_text(rec.name, sizeof rec.name).c_str());
    std::printf("   File Path:       %s\n",
                shown_path(field_text(rec.path, sizeof rec.path)).c_str());
    std::printf("   Backup Path:     %s\n",
                shown_path(field_text(rec.backup_path, sizeof rec.backup_path)).c_str());
    std::printf("   Queue Size:      %s\n", bytes_text(rec.queue_size).c_str());
    std::printf("   Number Arcs:     %d\n", rec.number_arcs);
    // The cast makes the size read as an unsigned 32-bit number: a stored -1 would count as
    // 4294967295 bytes here, while the file sets below treat a negative size as a mark of its own.
    std::printf("   Size:            %s\n", bytes_text(static_cast<uint32_t>(rec.size)).c_str());
    std::printf("   Threshold:       %f\n", rec.threshold);
    std::printf("   Timespan:        %s\n", span_text(rec.timespan).c_str());
    std::printf("   Arc Future:      %s\n", span_text(rec.arc_future).c_str());
    std::printf("   Arc Past:        %s\n", span_text(rec.arc_past).c_str());
    std::printf("   Cache Size:      %s a point\n", bytes_text(rec.cache_size).c_str());
    std::printf("   Number Points:   %d\n", rec.number_points);
    std::printf("   Free fileset:    %d\n\n   FILE SETS:\n\n", rec.free_filesets);
    for (int32_t a = 0; a < rec.number_arcs; ++a) {
      const FileSetRecord& fs = config.reps[r].file_sets[a];
      std::printf("      File Path:  %s\n",
                  shown_path(field_text(fs.path, sizeof fs.path)).c_str());
      std::printf("         Status:     %d\n", fs.status);
      std::printf("         T1:         %s\n", time_text(fs.t1).c_str());
      std::printf("         T2:         %s\n", time_text(fs.t2).c_str());
      // Any negative size prints as "-1 (new)"; zero is an ordinary size. The string made by
      // bytes_text lives until the whole printf statement ends, so its c_str() is still valid when
      // it is printed.
      std::printf("         Size:       %s\n",
                  fs.size < 0 ? "-1 (new)" : bytes_text(fs.size).c_str());
      std::printf("         Threshold:  %f\n", fs.threshold);
      std::printf("         Timespan:   %s\n\n", span_text(fs.timespan).c_str());
    }
  }
  std::fflush(stdout);
}

std::string config_path() { return native_path("$TALX_REPOSITORY_DAT/config.dat"); }

// The tune record is loaded first because the configuration load takes it as input. On failure the
// process ends inside fail, which is why nothing is returned there and the caller does not test
// the result.
bool load_config(TuneRecord* tune, ConfigData* config) {
  xol_load_tune_data(tune);
  StatusCode status = xol_load_config_data(tune, config);
  if (status == 0) return true;
  // The message texts are loaded only on this path, and before status_text has to turn the code
  // into words.
  xol_load_messages();
  fail(kExitFailure, "cannot load config.dat: " + status_text(status));
}

// Copies `from` into the folder `to` when it exists; false when it exists
// and cannot be copied.
bool copy_if_present(const std::string& from, const std::string& to, std::string* error) {
  std::error_code code;
  // A missing file counts as success: the library then makes its defaults in the target folder,
  // which is what print shows when there is no config.dat.
  if (!std::filesystem::exists(from, code)) return true;
  // copy_file without options refuses to overwrite, so the target must not exist yet; the newly
  // made private folder ensures that.
  if (std::filesystem::copy_file(from, to, code)) return true;
  *error = "cannot read " + from + ": " + code.message();
  return false;
}

// Loads the configuration as the library does and prints it, writing
// nothing: the library's load makes the files and folders it misses (and
// upgrades old ones), so it loads copies of tune.dat and config.dat in a
// private folder that is removed after, with the repositories' logical
// folder pointed there too.  The stored paths print as they are.
int print_files() {
  // The real folder and the presence of config.dat are settled before the environment is changed
  // below. Asked after that, both would speak of the private folder, and the messages would name
  // the wrong path.
  const std::string dat = native_path("$TALX_REPOSITORY_DAT/");
  const bool have_config = ::access((dat + "config.dat").c_str(), F_OK) == 0;
  std::string scratch = (std::filesystem::temp_directory_path() / "xolconfig.XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
  // writable buffer, and scratch holds the real folder name from here on. The folder is open to
  // this user alone.
  if (::mkdtemp(scratch.data()) == nullptr)
    fail(kExitFailure, "cannot make a private folder " + scratch + ": " + std::strerror(errno));
  std::string error;
  if (!copy_if_present(dat + "config.dat", scratch + "/config.dat", &error) ||
      !copy_if_present(dat + "tune.dat", scratch + "/tune.dat", &error)) {
    std::error_code ignored;
    // The folder has to go before fail ends the process. The error code overload is used so that a
    // failed removal neither throws nor hides the copy error.
    std::filesystem::remove_all(scratch, ignored);
    fail(kExitFailure, error);
  }
  // The settings are the environment's, set again after the load so that
  // the paths print as the file system sees them.  Group shares are looked
  // for in the private folder, where none is mounted, so none is made.
  constexpr int kNames = 3;
  const char* const names[kNames] = {"TALX_REPOSITORY_DAT", "TALX_REPOSITORY_PATH",
                                     "XOL_SHARE_ROOT"};
  std::string saved[kNames];
  // Kept apart from the value because a variable set to an empty string and one not set at all
  // must be restored differently.
  bool was_set[kNames];
  for (int i = 0; i < kNames; ++i) {
    const char* value = std::getenv(names[i]);
    was_set[i] = value != nullptr;
    // The text is copied at once, since the pointer from getenv may no longer hold the old value
    // after the setenv calls below.
    if (was_set[i]) saved[i] = value;
  }
  ::setenv(names[0], scratch.c_str(), 1);
  ::setenv(names[1], (scratch + "/arcs").c_str(), 1);
  // Unlike the other two, this one is redirected only when it was set; when it was not, the
  // library sees it unset as before.
  if (was_set[2]) ::setenv(names[2], scratch.c_str(), 1);
  TuneRecord tune{};
  ConfigData config{};
  xol_load_tune_data(&tune);
  const StatusCode status = xol_load_config_data(&tune, &config);
  // The environment is put back on success and failure alike, before the status is looked at. A
  // return or fail added between the setenv calls and this loop would skip it.
  for (int i = 0; i < kNames; ++i) {
    if (was_set[i]) {
      ::setenv(names[i], saved[i].c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
  // Both files have been read into tune and config by now, so the copies can go; doing it before
  // the status test covers the failing path too.
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  if (status != 0) {
    xol_load_messages();
    fail(kExitFailure, "cannot load " + dat + "config.dat: " + status_text(status));
  }
  // Uses the answer taken from the real folder before the load, because the load itself may have
  // made a config.dat in the private one.
  if (!have_config) {
    info("there is no " + dat +
         "config.dat: these are the defaults a first load makes, and "
         "nothing was written (xolconfig create makes an empty config.dat; the server makes the "
         "default one)");
  }
  print_config(config);
  xol_free_config_data(&config);
  return kExitOk;
}

// Writes the changed configuration (or prints it with --dry-run), and says
// when a running server would not see the change before a restart.
int save_config(ConfigData* config, bool dry_run, const std::string& done) {
  // Takes over the configuration: both paths free it, so the caller must not use or free it after
  // this call. A dry run comes here with the same checked changes as a real one and differs only
  // in printing them.
  if (dry_run) {
    print_config(*config);
    xol_free_config_data(config);
    return kExitOk;
  }
  // The status is kept so that the configuration can be freed before fail, which does not return.
  const StatusCode status = xol_save_config_data(config);
  xol_free_config_data(config);
  if (status != 0) {
    xol_load_messages();
    fail(kExitFailure, "cannot write config.dat: " + status_text(status));
  }
  std::printf("%s\n", done.c_str());
  std::vector<xol::platform::ObjectHolder> holders;
  // The file is already written at this point, so a running server leads to a warning only and the
  // exit code stays kExitOk.
  if (xol::platform::object_holders("Global\\XOLSharedMemory", &holders)) {
    warn("the server of instance '" + instance_name() +
         "' runs with the configuration it loaded at its start: restart it to use this change");
  }
  return kExitOk;
}

// create, add-repository, rename-repository, remove-repository,
// add-fileset, set.
int edit(const std::string& command, const std::vector<std::string>& words) {
  bool dry_run = false;
  std::string path, backup_path;
  // Three file sets are what add-repository makes when --file-sets is not given. For the file set
  // number, 0 means that --fileset was not given, which is why the option refuses values below 1.
  int file_sets = 3;
  int file_set = 0;
  std::vector<std::string> rest;
  for (const std::string& w : words) {
    // Gives the text after the option's equals sign, or null when the word is another one.
    // "--path=" alone gives an empty text and not null, so it is still taken as the option. The
    // pointer leads into w, so it is good for this turn of the loop only.
    auto value_of = [&](const char* option) -> const char* {
      const std::size_t n = std::strlen(option);
      return w.compare(0, n, option) == 0 ? w.c_str() + n : nullptr;
    };
    int32_t number = 0;
    if (w == "--dry-run") {
      dry_run = true;
    } else if (const char* given_path = value_of("--path=")) {
      path = given_path;
    } else if (const char* given_backup = value_of("--backup-path=")) {
      backup_path = given_backup;
    } else if (const char* count_text = value_of("--file-sets=")) {
      // Only the form of the number is checked here; the count goes to add_repository as it was
      // given.
      if (!parse_int32(count_text, &number)) usage_error("--file-sets takes a number");
      file_sets = number;
    } else if (const char* set_text = value_of("--fileset=")) {
      if (!parse_int32(set_text, &number) || number < 1)
        usage_error("--fileset takes a number from 1");
      file_set = number;
    } else if (w.rfind("--", 0) == 0) {
      usage_error("unknown option '" + w + "'");
    } else {
      rest.push_back(w);
    }
  }
  // Held from the read through the save (the process's end releases it); a
  // dry run changes nothing and takes none.
  std::unique_ptr<ConfigEditLock> lock;
  if (!dry_run) {
    lock = std::make_unique<ConfigEditLock>(config_path());
    if (!lock->held()) fail(kExitFailure, lock->error());
  }
  TuneRecord tune{};
  ConfigData config{};
  // Looked up after the lock is taken, so that another edit holding the same lock cannot make or
  // replace the file between this test and the save.
  const bool exists = ::access(config_path().c_str(), F_OK) == 0;
  // Handled before the load because it is the one command that needs config.dat to be absent, and
  // the library's load would make a default one. Only the tune record is read, as empty_config
  // needs it.
  if (command == "create") {
    if (!rest.empty()) usage_error("create takes no arguments");
    if (exists) fail(kExitFailure, config_path() + " exists; remove it to start anew");
    xol_load_tune_data(&tune);
    config = empty_config(tune);
    return save_config(&config, dry_run,
                       "created " + config_path() + " with no repository (add-repository adds)");
  }
  // The other commands stop here for the same reason: loading would quietly write the defaults,
  // and the edit would then change a file the user never made.
  if (!exists) {
    fail(kExitFailure, "there is no " + config_path() +
                           ": xolconfig create makes an empty one, xolconfig print the default");
  }
  // Checks for an exact number of words; add-fileset and set accept a varying number and so test
  // rest themselves.
  auto need = [&](std::size_t n, const char* form) {
    if (rest.size() != n) usage_error(std::string("usage: xolconfig ") + form);
  };
  load_config(&tune, &config);
  // The save at the end is given config and not the editor, so each edit has to take effect in
  // config itself.
  ConfigEdit editor{config, tune, {}};
  bool ok = false;
  std::string done;
  if (command == "add-repository") {
    need(1, "add-repository NAME [--path=P] [--backup-path=P] [--file-sets=N]");
    ok = editor.add_repository(rest[0], path, backup_path, file_sets);
    done = "added repository " + rest[0];
  } else if (command == "rename-repository") {
    need(2, "rename-repository OLD NEW");
    ok = editor.rename_repository(rest[0], rest[1]);
    done = "renamed repository " + rest[0] + " to " + rest[1];
  } else if (command == "remove-repository") {
    need(1, "remove-repository NAME");
    ok = editor.remove_repository(rest[0]);
    done = "removed repository " + rest[0] + " (its folders and key files stay)";
  } else if (command == "add-fileset") {
    if (rest.size() != 1 && rest.size() != 2)
      usage_error("usage: xolconfig add-fileset REPOSITORY [PATH]");
    // An empty path stands for the PATH word left out.
    ok = editor.add_file_set(rest[0], rest.size() == 2 ? rest[1] : "");
    done = "added a file set to " + rest[0];
  } else if (command == "set") {
    if (rest.size() < 2)
      usage_error("usage: xolconfig set REPOSITORY [--fileset=N] FIELD=VALUE...");
    // Starts as true because the loop goes on only while the edits succeed. With three assignments
    // of which the second is refused, the third is not tried, and the first is not written either,
    // since the save comes after the whole loop.
    ok = true;
    for (std::size_t i = 1; i < rest.size() && ok; ++i)
      ok = editor.set_field(rest[0], file_set, rest[i]);
    // rest[0] is the repository, so "set A x=1 y=2" has three words and reports 2 fields.
    done = "set " + std::to_string(rest.size() - 1) + " field(s) of " + rest[0] +
           (file_set > 0 ? ", file set " + std::to_string(file_set) : "");
  } else {
    xol_free_config_data(&config);
    usage_error("unknown command '" + command + "'");
  }
  if (!ok) {
    xol_free_config_data(&config);
    // The exit code is chosen by how the editor's message begins, so rewording "no repository"
    // there would change what scripts get back from this tool.
    fail(editor.error.rfind("no repository", 0) == 0 ? kExitNoRepository : kExitFailure,
         editor.error);
  }
  return save_config(&config, dry_run, done);
}

#ifndef XOLCONFIG_FILES_ONLY
void print_maps(const AttachContext& context) {
  const MapTableHeader& header = *context.map_header;
  std::printf("\nTABLE MAPS: %d (highest %d, %d slots, %d bytes of map data)\n", header.map_count,
              header.highest_map, context.image->header.map_slots,
              context.image->header.map_data_size);
  // Bounded by the slot count as well as the map count, so that a count in the image larger than
  // its index table does not lead past the table.
  for (int32_t i = 0; i < header.map_count && i < context.image->header.map_slots; ++i) {
    int32_t number = context.map_index[i].map_number;
    MapBody body{};
    // The body is copied out by its byte offset in the map data, which puts no demand on alignment
    // and leaves the checks below working on a fixed copy.
    std::memcpy(&body, context.map_data + context.map_index[i].body_offset, sizeof body);
    // codes has room for kMaxMapCodes entries, so the count is checked before the lookup fills it;
    // a count of exactly kMaxMapCodes still fits. One bad map is reported and the loop goes on.
    if (body.element_count < 0 || static_cast<std::size_t>(body.element_count) > kMaxMapCodes) {
      std::printf("   map %d: %d element codes, too many to show\n", number, body.element_count);
      continue;
    }
    int16_t codes[kMaxMapCodes];
    int32_t count = 0;
    int32_t length = 0;
    // Looks the map up by its number and not by slot i, so the output also shows whether the
    // library's own lookup can find it.
    if (vyr_map_data(&context, number, codes, &count, &length) != 0) {
      std::printf("   map %d: not found by the lookup\n", number);
      continue;
    }
    std::printf("   map %d: record length %d, codes", number, length);
    for (int32_t c = 0; c < count; ++c) std::printf(" %d", codes[c]);
    std::printf("\n");
  }
}

// Gives -1 when the file cannot be opened, for whatever reason, and the callers show that as
// missing or null. The size is the position reached by seeking to the end.
long long key_file_size(const FileSetRecord& file_set) {
  int fd = vyr_openf(key_file_path(file_set).c_str(), 0, 0);
  if (fd < 0) return -1;
  const long long size = vyr_lseek64(fd, 0, 0, 2);
  vyr_closef(fd);
  return size;
}

// The live image as JSON: the header, the repositories with their file sets
// and key-file sizes (null when missing), and the table maps' numbers.
void print_image_json(const AttachContext& context, bool named) {
  const SharedConfigHeader& header = context.image->header;
  const ServerWords words = read_server_words(context.image);
  // The ordered type prints keys in the order they are added, so the statements below also fix the
  // layout of the document.
  nlohmann::ordered_json doc{{"instance", instance_name()},
                             {"image_size", header.image_size},
                             {"repositories", header.number_reps},
                             {"default_repository", header.default_rep}};
  // The pid and the lock processes mean something only when the magic number matches; otherwise
  // the two keys are left out, not set to null, and readers must allow for that.
  if (words.magic == kServerMagic) {
    doc["server_pid"] = words.pid;
    doc["lock_processes"] = words.lock_processes;
  }
  nlohmann::ordered_json reps = nlohmann::json::array();
  for (int32_t r = 0; r < header.number_reps; ++r) {
    // With -r the other repositories are skipped, but "repositories" above still gives the count
    // of the whole image and "number" keeps the index in it.
    if (named && r != context.rep) continue;
    const RepositoryView& view = context.repositories[r];
    const RepositoryRecord record = read_record(view);
    nlohmann::ordered_json rep{
        {"number", r},
        {"name", field_text(record.name, sizeof record.name)},
        {"path", field_text(record.path, sizeof record.path)},
        {"backup_path", field_text(record.backup_path, sizeof record.backup_path)},
        {"points", record.number_points},
        {"cache_size_bytes", record.cache_size},
        {"queue_size_bytes", record.queue_size},
        {"backup_active", record.backup_active == 1}};
    nlohmann::ordered_json sets = nlohmann::json::array();
    for (int32_t a = 0; a < record.number_arcs; ++a) {
      const FileSetRecord file_set = read_file_set(view, a);
      const long long size = key_file_size(file_set);
      // File sets are numbered from 1 for users, as in --fileset=1 for index 0. Both sides of the
      // size choice are wrapped as JSON values because the conditional needs one common type for
      // null and a number.
      sets.push_back({{"number", a + 1},
                      {"path", field_text(file_set.path, sizeof file_set.path)},
                      {"key_file_bytes",
                       size < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(size)}});
    }
    rep["file_sets"] = sets;
    reps.push_back(rep);
  }
  doc["repository_list"] = reps;
  nlohmann::ordered_json maps = nlohmann::json::array();
  for (int32_t i = 0; i < context.map_header->map_count && i < header.map_slots; ++i)
    maps.push_back(context.map_index[i].map_number);
  doc["maps"] = maps;
  // The names and paths come from raw record fields and may hold bytes that are not UTF-8. By
  // default dump throws on those; with replace it writes a substitute character.
  std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

int print_image(const SplitArgs& args, bool json) {
  const UtilityOptionSpec accepted = standard_options(kOptionOptional, kOptionRefused);
  AttachContext context;
  // The list has one entry even when no option is given, so more than one means that -r was used.
  // context.rep, which attach fills, then selects the repository.
  bool named = args.standard.size() > 1;
  attach(args, &context, accepted);
  if (json) {
    print_image_json(context, named);
    std::fflush(stdout);
    detach(&context);
    return kExitOk;
  }
  const SharedConfigHeader& header = context.image->header;
  ServerWords words = read_server_words(context.image);
  std::printf("LIVE IMAGE:\n\n");
  std::printf("   image size:      %" PRIu32 " bytes\n", header.image_size);
  std::printf("   repositories:    %d\n", header.number_reps);
  std::printf("   default:         %d\n", header.default_rep);
  if (words.magic == kServerMagic) {
    std::printf("   server pid:      %d\n", words.pid);
    std::printf("   lock processes:  %d\n", words.lock_processes);
  }
  for (int32_t r = 0; r < header.number_reps; ++r) {
    if (named && r != context.rep) continue;
    const RepositoryView& view = context.repositories[r];
    const RepositoryRecord record = read_record(view);
    // The distance in bytes from the start of the image to this repository's record, taken through
    // byte pointers so that it is not counted in whole structures.
    auto offset = static_cast<long>(reinterpret_cast<const uint8_t*>(view.record) -
                                    reinterpret_cast<const uint8_t*>(context.image));
    std::printf("\nREPOSITORY %d: %s\n\n", r, field_text(record.name, sizeof record.name).c_str());
    std::printf("   block offset:    %ld\n", offset);
    std::printf("   path:            %s\n", field_text(record.path, sizeof record.path).c_str());
    std::printf("   points:          %d\n", record.number_points);
    std::printf("   cache size:      %d\n", record.cache_size);
    std::printf("   queue size:      %d\n", record.queue_size);
    std::printf("   file sets:       %d\n", record.number_arcs);
    for (int32_t a = 0; a < record.number_arcs; ++a) {
      const FileSetRecord file_set = read_file_set(view, a);
      const long long size = key_file_size(file_set);
      std::printf("      %d  %s  key file %s\n", a + 1,
                  shown_path(field_text(file_set.path, sizeof file_set.path)).c_str(),
                  size < 0 ? "missing" : bytes_text(size).c_str());
    }
  }
  // The maps belong to the image and not to one repository, so they are printed in full even with
  // -r.
  print_maps(context);
  std::fflush(stdout);
  detach(&context);
  return kExitOk;
}
#endif

}  // namespace

// The JSON library's checks are the only throws in reach, for documents this
// tool never builds.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  init(argc, argv, "xolconfig", "xolconfig.txt");
  SplitArgs args = split_args(argc, argv);
  bool json = false;
  // Takes --json out wherever it stands, so "--json image" and "image --json" leave the same
  // words. erase returns the next element, so the iterator moves on by hand only when nothing was
  // removed.
  for (auto it = args.words.begin(); it != args.words.end();) {
    if (*it == "--json") {
      json = true;
      it = args.words.erase(it);
    } else {
      ++it;
    }
  }
  // Settled after --json is gone, so "xolconfig --json" alone means print and is then refused by
  // the next test.
  std::string command = args.words.empty() ? "print" : args.words[0];
  if (json && command != "image" && command != "status")
    usage_error("--json belongs to image and status");
  if (command == "print" || command == "image" || command == "status") {
    if (args.words.size() > 1) usage_error("unexpected argument '" + args.words[1] + "'");
  }
  if (command == "print") {
    if (args.standard.size() > 1) usage_error("print takes no options");
    return print_files();
  }
#ifndef XOLCONFIG_FILES_ONLY
  // A build with XOLCONFIG_FILES_ONLY leaves out these two branches together with the functions
  // that read the image.
  if (command == "image") return print_image(args, json);
  if (command == "status") return print_status(args, json);
#endif
  if (args.standard.size() > 1) usage_error(command + " takes no standard options");
  // Skipping the first word is valid because words cannot be empty here: an empty list became
  // print, which has returned already.
  return edit(command, std::vector<std::string>(args.words.begin() + 1, args.words.end()));
}
