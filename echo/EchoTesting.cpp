// The test hooks of the echo layer. Nothing in the product calls them, so no program links this
// file: the hooks exist only in the test programs.

#include "EchoTesting.h"

#include "EngineImpl.h"
#include "Seams.h"

namespace echo::test_hooks {

void SetEngineOptionsForTesting(const EngineOptions& options)
{
    seams::SetLoadOptions(options);
}

void FailNextLoadForTesting(const std::string& reason)
{
    seams::FailNextLoad(reason);
}

void ThrowFromNextResolveForTesting()
{
    seams::ThrowFromNextResolve();
}

void SetRunGuardForTesting(RunGuard guard)
{
    seams::SetRunGuard(guard);
}

void HandEveryBatchToSendersForTesting(bool always)
{
    seams::SetHandEveryBatch(always);
}

bool FirstTagForTesting(
    const EchoEngine& engine, uint32_t destination, uint16_t* identifier, uint16_t* sequence)
{
    const EchoEngine::Impl& impl = engine.State();
    const KindFunctions& functions
        = impl.kind == SocketKind::Raw ? RawSocketFunctions() : PingSocketFunctions();
    const packet::Tag tag = functions.tag(impl.secret, 0, destination);
    *identifier = impl.kind == SocketKind::Raw ? tag.identifier : impl.firstPingId;
    *sequence = tag.sequence;
    return true;
}

} // namespace echo::test_hooks
