#pragma once
// The copyright and licence lines that both programs print after their version (--version), as
// the LICENSE file beside the sources states them.

namespace base {

inline constexpr const char* kLicenceNotice = "Copyright (c) 2026 The Halvoran developers\n"
                                              "License: MIT <https://opensource.org/license/mit>\n";

} // namespace base
