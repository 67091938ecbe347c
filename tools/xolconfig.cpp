// xolconfig: the history configuration, from the files or from the live image.
//
//   xolconfig [print]        load tune.dat and config.dat (creating the
//                            defaults) and print the configuration
//   xolconfig image [-r R]   attach to the running server and print the live
//                            image: header, repositories, file sets, maps
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tools/map_file.h"
#include "tools/server_image.h"
#include "tools/tool_support.h"
#include "xolsys.h"

using namespace xoltool;

namespace {

// Prints the configuration from the files, with no server attached: the tune record is loaded
// first because xol_load_config_data takes it as input, and the loaded configuration is freed once
// printed. A failed load ends the process through fail, so the lines after the check run only with
// a loaded configuration.
int print_files() {
  TuneRecord tune{};
  ConfigData config{};
  xol_load_tune_data(&tune);
  StatusCode status = xol_load_config_data(&tune, &config);
  if (status != 0) {
    // Comes before status_text, which takes its wording from xol_get_message.
    xol_load_messages();
    fail(kExitFailure, "cannot load config.dat: " + status_text(status));
  }
  xol_print_config_data(&config);
  std::fflush(stdout);
  xol_free_config_data(&config);
  return kExitOk;
}

#ifndef XOLCONFIG_FILES_ONLY
// Lists the maps of the attached image, so it must run between attach and detach. A map that
// cannot be shown gets a line saying so and the loop goes on.
void print_maps(const AttachContext& context) {
  const MapTableHeader& header = *context.map_header;
  std::printf("\nTABLE MAPS: %d (highest %d, %d slots, %d bytes of map data)\n", header.map_count,
              header.highest_map, context.image->header.map_slots,
              context.image->header.map_data_size);
  // Bounded by the slots as well as the count: with a count of 12 and 10 slots, the heading says
  // 12 but only 10 index entries are read.
  for (int32_t i = 0; i < header.map_count && i < context.image->header.map_slots; ++i) {
    int32_t number = context.map_index[i].map_number;
    MapBody body{};
    std::memcpy(&body, context.map_data + context.map_index[i].body_offset, sizeof body);
    // vyr_map_data is given no capacity for codes, so a count above kMaxMapCodes must be turned
    // away before the call. Testing for a negative first keeps the cast from turning it into a
    // huge value.
    if (body.element_count < 0 || static_cast<std::size_t>(body.element_count) > kMaxMapCodes) {
      std::printf("   map %d: %d element codes, too many to show\n", number, body.element_count);
      continue;
    }
    int16_t codes[kMaxMapCodes];
    int32_t count = 0;
    int32_t length = 0;
    if (vyr_map_data(&context, number, codes, &count, &length) != 0) {
      std::printf("   map %d: not found by the lookup\n", number);
      continue;
    }
    std::printf("   map %d: record length %d, codes", number, length);
    for (int32_t c = 0; c < count; ++c) std::printf(" %d", codes[c]);
    std::printf("\n");
  }
}

// Attaches, prints the header, the repositories and the maps, then detaches. A failed attach ends
// the process, so context is usable from there on.
int print_image(const SplitArgs& args) {
  const UtilityOptionSpec accepted = standard_options(kOptionOptional, kOptionRefused);
  AttachContext context;
  // Element 0 is the program name, so more than one element means an option was given: "-r NAME"
  // makes three, and "-rNAME" two.
  bool named = args.standard.size() > 1;
  attach(args, &context, accepted);
  const SharedConfigHeader& header = context.image->header;
  ServerWords words = read_server_words(context.image);
  std::printf("LIVE IMAGE:\n\n");
  std::printf("   image size:      %" PRIu32 " bytes\n", header.image_size);
  std::printf("   repositories:    %d\n", header.number_reps);
  std::printf("   default:         %d\n", header.default_rep);
  // The pid and lock count are shown only when the magic word matches.
  if (words.magic == kServerMagic) {
    std::printf("   server pid:      %d\n", words.pid);
    std::printf("   lock processes:  %d\n", words.lock_processes);
  }
  for (int32_t r = 0; r < header.number_reps; ++r) {
    if (named && r != context.rep) continue;
    // Records are reached through the view and copied out before their fields are printed.
    const RepositoryView& view = context.repositories[r];
    const RepositoryRecord record = read_record(view);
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
      // Opened only to learn the size. It stays -1 when the open fails and prints as "missing",
      // while an empty file prints as "0 bytes".
      int fd = vyr_openf(key_file_path(file_set).c_str(), 0, 0);
      long long size = -1;
      if (fd >= 0) {
        size = vyr_lseek64(fd, 0, 0, 2);
        vyr_closef(fd);
      }
      // Numbered from 1, as -a counts file sets. The temporary size string lives until printf
      // returns, so its c_str() is valid here.
      std::printf("      %d  %s  key file %s\n", a + 1,
                  field_text(file_set.path, sizeof file_set.path).c_str(),
                  size < 0 ? "missing" : (std::to_string(size) + " bytes").c_str());
    }
  }
  // Must stay ahead of detach, since it reads through the context's pointers.
  print_maps(context);
  std::fflush(stdout);
  detach(&context);
  return kExitOk;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  init(argc, argv, "xolconfig", "xolconfig.txt");
  SplitArgs args = split_args(argc, argv);
  // With no words the command is print, so "xolconfig -r R" alone reaches the check below and is
  // refused.
  std::string command = args.words.empty() ? "print" : args.words[0];
  if (args.words.size() > 1) usage_error("unexpected argument '" + args.words[1] + "'");
  if (command == "print") {
    if (args.standard.size() > 1) usage_error("print takes no options");
    return print_files();
  }
#ifndef XOLCONFIG_FILES_ONLY
  if (command == "image") return print_image(args);
#endif
  // Where XOLCONFIG_FILES_ONLY is defined, "image" ends up here too. usage_error does not return,
  // so main needs no return after it.
  usage_error("unknown command '" + command + "'");
}
