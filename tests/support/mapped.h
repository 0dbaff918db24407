// Whether this process has a file mapped whose path contains `part`: which
// libraries and plugins it has loaded so far (ctest runs each test in a
// process of its own).
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace velkor::test {

inline bool mapped(std::string_view part)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

} // namespace velkor::test
