#pragma once
// Test support: a store request sent again while it meets the store's busy limit. Used by tests only.

#include "corvane/core/errors.h"

namespace mf::test {

// The value of `act`, which is run again while it fails with a machine error (a store held past its
// busy limit, which says the same request may succeed when sent again), five times at most.
template <typename Act>
auto again_while_busy(const Act& act) {
  for (int attempt = 1;; ++attempt) {
    try {
      return act();
    } catch (const corvane::MachineError&) {
      if (attempt == 5) throw;
    }
  }
}

}  // namespace mf::test
