// The state of a MAR or MNAR object, shared by the gapforge module (which owns the types) and
// gapkit's native part (which runs a MAR object on chosen columns). Holds no Python references.
#pragma once

#include "binding/borrow.hpp"
#include "binding/heap_type.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge {

struct Generator {
  binding::BorrowFlag borrow;
  engine::Mode mode;
  double max_missing_per_column;
  engine::SeededRng rng;
};

using GeneratorObject = binding::Instance<Generator>;

}  // namespace gapforge
