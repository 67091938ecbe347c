// Texts of the lock-metrics status codes: 0 and -5001..-5051.  They are fixed
// in the library; the codes of the other subsystems have theirs in the
// message catalogue.  -5001..-5032 belong to reading a lock-metrics
// configuration file, which this library does not do, but share the space.
#include "lockmetrics/text_result.h"
#include "xolsys.h"

namespace xol::lockmetrics {
namespace {

// Entry k is the text of code -(5001 + k).
constexpr const char* kStatusTexts[] = {
    "Failed to get string attribute from xml file.",        // -5001
    "Failed to change to string type.",                     // -5002
    "Invalid buffer for a string attribute.",               // -5003
    "Failed to select node for string attribute.",          // -5004
    "Failed to get value of a string node.",                // -5005
    "Failed to change to string type for node.",            // -5006
    "Invalid buffer for a string node.",                    // -5007
    "Failed to select node for long attribute.",            // -5008
    "Failed to get value of a long node.",                  // -5009
    "Failed to change to long type for node.",              // -5010
    "Failed to create XML DOM.",                            // -5011
    "Failed to set language.",                              // -5012
    "Failed to set the Prohitbit DTD.",                     // -5013
    "Failed to set Valid On Parse.",                        // -5014
    "Failed to set Put ResolveExternal.",                   // -5015
    "Failed to set Async.",                                 // -5016
    "Unexpected exception.",                                // -5017
    "Invalid Pointers.",                                    // -5018
    "Failed to find the file TALXLockMetricsConfig.xml.",   // -5019
    "CoInitialize failed.",                                 // -5020
    "Failed to load the TALXLockMetricsConfig.xml.",        // -5021
    "GetTALXLockMetricsConfig failed to get doc element.",  // -5022
    "Failed to get Name.",                                  // -5023
    "Failed to get Version.",                               // -5024
    "Failed to get LastUpdate.",                            // -5025
    "Failed to get NumberOfEntries.",                       // -5026
    "Invalid number of processes.",                         // -5027
    "Failed to allocate memory for the processes array.",   // -5028
    "Failed to get the buckets list.",                      // -5029
    "Failed to get the number of buckets.",                 // -5030
    "Invalid number of buckets.",                           // -5031
    "Failed to get some bucket.",                           // -5032
    "TALXPerf shared-memory already exist.",                // -5033
    "Failed to allocate the security descriptor.",          // -5034
    "Failed to initialize the security descriptor.",        // -5035
    "Failed to set the security descriptor.",               // -5036
    "Failed to create file mapping.",                       // -5037
    "Already open the shared-memory.",                      // -5038
    "Failed to open file mapping.",                         // -5039
    "shared-memory is not yet open.",                       // -5040
    "Failed to map view of file.",                          // -5041
    "shared-memory is not yet map.",                        // -5042
    "Failed to unmap view of file.",                        // -5043
    "This process already has an entry in the table.",      // -5044
    "Process table is already full.",                       // -5045
    "Failed to get executable name.",                       // -5046
    "This process is not in the process table.",            // -5047
    "LockMetrics data is OFF.",                             // -5048
    "LockMetrics data is disable.",                         // -5049
    "LockMetrics data is disable.",                         // -5050
    "Invalid min and max in buckets configuration data.",   // -5051
};
// Kept as an int because the lookup adds it to 5000 and negates the sum to get the lowest code it
// accepts. A text appended to the table therefore widens the accepted range without a change
// there.
constexpr int kTextCount = sizeof(kStatusTexts) / sizeof(kStatusTexts[0]);
// Codes -5001 to -5051 inclusive make 51 texts. Since the index comes from the code, a missing
// entry would shift all later texts by one; the count catches that, but not two entries in the
// wrong order.
static_assert(kTextCount == 51);

}  // namespace
}  // namespace xol::lockmetrics

// Turns a status code into its fixed text, with the same helper that serves the module names. The
// mapping goes one way only: -5049 and -5050 share a text, so a caller that must tell them apart
// has to keep the code.
extern "C" XOL_API void GetXOLLockMetricsErrorMessage(StatusCode code, char* text,
                                                      std::uint32_t* length) {
  using namespace xol::lockmetrics;
  // Stays null for a code that neither branch below recognises, such as 1, -5000 or -5052.
  const char* message = nullptr;
  // Success has its own branch because the table starts at -5001 and holds no entry for 0.
  if (code == 0) {
    message = "No error.";
  } else if (code <= -5001 && code >= -(5000 + kTextCount)) {
    // Negating the code turns the downward count into an upward index: -5001 gives 0, -5018 gives
    // 17 (the text for invalid pointers) and -5051 gives 50, the last entry. The range test before
    // it keeps the index inside the table and also keeps extreme negative values away from the
    // negation.
    message = kStatusTexts[-code - 5001];
  }
  // All three outcomes meet in this one call, so known and unknown codes take the same way out to
  // the caller's buffer. The code is passed unchanged, with its sign, next to the prefix.
  return_table_text(message, "unknown error = ", code, text, length);
}
