// The allocation counter: a test executable that links tessera_counting_new has every
// operator new in the process counted, so that a test can show a path allocates nothing.
#pragma once

namespace tessera::testing_support {

// Allocations through any operator new since the process began.
long allocationCount();

}  // namespace tessera::testing_support
