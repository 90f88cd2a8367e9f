// Shutdown and clean-up run their steps one after another; a step that fails must not keep
// the others from running.
#pragma once

namespace qel {

template <typename Step>
void Unfailing(Step step) {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace qel
