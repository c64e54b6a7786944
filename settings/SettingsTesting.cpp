/*
 * Swaps the shared atomic hook pointer; nullptr clears it again.
 */
#include "SettingsTesting.h"

namespace settings::test_hooks {

void SetBeforeRenameHookForTesting(void (*hook)())
{
    detail::g_beforeRenameHook.store(hook);
}

} // namespace settings::test_hooks
