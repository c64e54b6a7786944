// The test hooks of the echo layer. Nothing in the product calls them, so no program links this
// file: the hooks exist only in the test programs.

#include "EchoTesting.h"

#include "EngineImpl.h"
#include "Seams.h"

#include <algorithm>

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

void RefuseIcmp6ForTesting(const std::string& reason)
{
    seams::RefuseEngine6(reason);
}

void SetRunGuard6ForTesting(RunGuard6 guard)
{
    seams::SetRunGuard6(guard);
}

void HandEveryBatchToSendersForTesting(bool always)
{
    seams::SetHandEveryBatch(always);
}

bool FirstTagForTesting(
    const EchoEngine& engine, uint32_t destination, uint16_t* identifier, uint16_t* sequence)
{
    return TagForTesting(engine, 0, destination, identifier, sequence);
}

bool TagForTesting(const EchoEngine& engine, uint32_t nth, uint32_t destination,
    uint16_t* identifier, uint16_t* sequence)
{
    const EchoEngine::Impl& impl = engine.State();
    // The blocks opened at the start take the first requests in turn (InterleaveFree).
    const uint32_t blocks = std::max<uint32_t>(1, impl.startBlocks);
    if (nth / blocks >= SlotTable::kBlockSize)
        return false;
    const uint32_t block = nth % blocks;
    const uint32_t slot = block * SlotTable::kBlockSize + nth / blocks;
    const KindFunctions& functions
        = impl.kind == SocketKind::Raw ? RawSocketFunctions() : PingSocketFunctions();
    const packet::Tag tag = functions.tag(impl.secret, slot, destination);
    *identifier = impl.kind == SocketKind::Raw ? tag.identifier
                                               : impl.socks[impl.blockSock[block]].identifier;
    *sequence = tag.sequence;
    return true;
}

} // namespace echo::test_hooks
