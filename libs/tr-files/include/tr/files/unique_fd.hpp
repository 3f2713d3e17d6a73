#pragma once
// An owned file descriptor, closed when the owner goes.

#include "tr/base/unique_fd.hpp"

namespace tr::files {

using base::UniqueFd;

}  // namespace tr::files
