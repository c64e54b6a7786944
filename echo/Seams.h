#pragma once
// The state behind the test hooks of EchoTesting.h, set only through them. The hooks themselves
// live in EchoTesting.cpp, which nothing in the product calls, so the linker leaves them (and
// their names) out of the programs; what remains here is the few checks the hooks steer.

#include "EchoEngine.h"
#include "EchoTesting.h"

#include <string>

namespace echo::seams {

// EchoService.cpp: options of the engine the next load starts; a reason the next load fails with.
void SetLoadOptions(const EngineOptions& options);
void FailNextLoad(const std::string& reason);
void RefuseEngine6(const std::string& reason);
// Resolver.cpp: the next look-up throws std::bad_alloc.
void ThrowFromNextResolve();
// EchoEngineSend.cpp: every batch goes to a sender thread, paced or not (where there are any).
void SetHandEveryBatch(bool always);
// ProbeRun.cpp: called with the targets of every run before they go to the engine.
void SetRunGuard(test_hooks::RunGuard guard);
void SetRunGuard6(test_hooks::RunGuard6 guard);

} // namespace echo::seams
