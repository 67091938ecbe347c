// config.dat of any content, loaded with the default tuning record; a
// loaded configuration is printed and freed, so leaks and bad reads show.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/tune_file.h"
#include "fuzz/fuzz_files.h"
#include "xolsys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& folder = xol::fuzz::data_folder();
  xol::fuzz::write_input(folder + "/config.dat", data, size);
  TuneRecord tune = xol::config::default_tune_record();
  ConfigData config;
  std::memset(&config, 0, sizeof config);
  if (xol_load_config_data(&tune, &config) == 0) xol_print_config_data(&config);
  xol_free_config_data(&config);
  return 0;
}
