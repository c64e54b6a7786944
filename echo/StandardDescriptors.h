#pragma once
// Start-up of both programs: descriptors 0, 1 and 2 that are closed when the program starts are
// opened on /dev/null, as careful system tools do. Otherwise the next descriptor opened (the
// ICMP socket, a file) would take one of them, and output meant for standard output would go
// into that socket or file.

namespace echo {

// Call first in main, before anything opens a descriptor. false when /dev/null cannot be opened.
bool OpenMissingStandardDescriptors();

} // namespace echo
