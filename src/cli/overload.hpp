// Lambdas combined into one visitor for std::visit.
#pragma once

namespace korvel {

template <typename... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace korvel
