#pragma once
// How one round of a file write ends, shared by the writer that replaces the file and the one
// that writes it in place: done, failed with a reason, or to be read and edited again.

#include "Result.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace settings::detail {

// How one round of a write ended, with the reason when it failed.
struct Step {
    enum class Kind {
        Done,
        Failed,
        Again, // the file changed under the write: read it again
    };
    Kind kind = Kind::Done;
    base::Failure failure;
};

inline Step Done()
{
    return Step {};
}

inline Step Again()
{
    return Step { Step::Kind::Again, {} };
}

inline Step Failed(std::string why, int code)
{
    return Step { Step::Kind::Failed, base::Fail(std::move(why), code) };
}

// Failed for the reason in `error` (errno as the failing call left it).
inline Step FailedWith(int error)
{
    return Failed(std::strerror(error), error);
}

inline Step Refused()
{
    return Failed("the change cannot be made without changing how other lines read", EINVAL);
}

} // namespace settings::detail
