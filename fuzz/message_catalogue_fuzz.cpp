// message.txt of any content: load it, look codes up and fill every text
// found with a value, as the utilities do.  Nothing may crash or write
// outside its buffers, whatever conversions the texts hold.
#include <cstddef>
#include <cstdint>

#include "common/message_catalogue.h"
#include "common/message_format.h"
#include "fuzz/fuzz_files.h"
#include "xolsys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& folder = xol::fuzz::data_folder();
  xol::fuzz::write_input(folder + "/xol/text/message.txt", data, size);
  xol_load_messages();
  for (int i = 0; i < xol::message_count(); ++i) {
    std::int32_t code = xol::message_entries()[i].code;
    const char* text = xol_get_message(code);
    (void)xol::format_catalogue_text(text, "KHORUS");
    (void)xol::format_catalogue_text(text, code);
  }
  (void)xol_get_message(-2008);
  return 0;
}
