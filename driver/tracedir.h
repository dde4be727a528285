// Discovery of the trace header documents of one run directory.
#pragma once

#include <string>
#include <vector>

namespace kel {

class KelTraceDir {
public:
    explicit KelTraceDir(std::string dir);
    // Keeps the entries whose names contain "kelhdr" (letter case counts), in the reader's
    // case-insensitive ascending order.
    void list();

    const std::string directory;
    const std::string name_filter = "kelhdr";
    bool open = false;
    int handle = -1;
    // Why the directory could not be read (an errno value); 0 when it was.
    int error = 0;
    std::vector<std::string> names;

private:
    std::vector<std::string> entries_;
};

}  // namespace kel
