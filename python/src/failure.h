// What the module's C++ side throws when the library refuses or fails: the
// kind of failure, the system's error number when one is known, the
// library's reason in words and the file concerned.  module.cpp turns it
// into the matching exception of the package (xolsys.Error and its kinds).
#pragma once

#include <string>

namespace xolpy {

struct Failure {
  enum class Kind {
    kError,      // xolsys.Error
    kNotFound,   // xolsys.NotFoundError, also a FileNotFoundError
    kKeyExists,  // xolsys.KeyExistsError: the key is stored already
    kNoRecord,   // xolsys.NoRecordError, also a KeyError: no record with the key
    kClosed,     // ValueError: the key file was closed
    kValue,      // ValueError: an argument the library refuses
  };
  Kind kind = Kind::kError;
  int error = 0;  // errno, 0 when the system gave none
  std::string reason;
  std::string path;
};

}  // namespace xolpy
