// tune.dat of any length and content.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_files.h"
#include "xolsys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& folder = xol::fuzz::data_folder();
  // data_folder() has pointed TALX_REPOSITORY_DAT at this folder, so the load below, which expands
  // that name, opens this file.
  xol::fuzz::write_input(folder + "/tune.dat", data, size);
  TuneRecord tune;
  xol_load_tune_data(&tune);
  return 0;
}
