// The scenario interpreter of kelwrite: one text line, one call into the recorder.
#pragma once

#include <string>

namespace kelwrite {

class Scenario {
  public:
    // Runs one scenario line. Returns false and sets error() when the line is malformed; the
    // recorder is then left untouched by it.
    bool run_line(const std::string& line);
    const std::string& error() const { return error_; }

  private:
    std::string error_;
};

// Address of the location text "name", the same address for the same name for the whole run
// (and, in a non-PIE build, from run to run).
const char* intern_location(const std::string& name);

}  // namespace kelwrite
