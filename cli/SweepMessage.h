#pragma once
// One line to standard error, named after the program, for every refusal and failure of a sweep.

#include <cstdio>
#include <string>

namespace sweep {

inline constexpr const char* kProgramName = "halvoran-sweep";

inline void Message(std::FILE* err, const std::string& text)
{
    std::fprintf(err, "%s: %s\n", kProgramName, text.c_str());
}

} // namespace sweep
