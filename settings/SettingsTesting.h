#pragma once
// Seams for the tests of the settings layer only. Nothing in the product calls these, and the
// functions are built into a library of their own (halvoran_settings_testing) that only the
// tests link, so that no release binary carries them.

#include <atomic>

namespace settings {

namespace detail {
// Where the seam below is kept; null in the product.
extern std::atomic<void (*)()> g_beforeRenameHook;
} // namespace detail

namespace test_hooks {

// Called after the temporary file is flushed, just before the file is checked once more and
// renamed. A test kills the process there to show that the old file survives, or appends to the
// file as a script would. nullptr: none.
void SetBeforeRenameHookForTesting(void (*hook)());

} // namespace test_hooks
} // namespace settings
