// The echo tests run inside the test-host namespaces when they can be built (root); the child
// modes serve tests that need a fresh process, another user or a namespace of their own.

#include "EchoTestSupport.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

int RunAllTests(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace

int main(int argc, char** argv)
{
    const size_t flagLength = std::strlen(echotest::kChildFlag);
    if (argc == 2 && std::strncmp(argv[1], echotest::kChildFlag, flagLength) == 0)
        return echotest::ChildMain(argv[1] + flagLength);
    return testhosts::RunInFixture(argc, argv, RunAllTests);
}
