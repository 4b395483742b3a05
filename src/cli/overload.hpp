// Lambdas combined into one visitor for std::visit.
#pragma once

namespace korvel {

template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers that deduce no aggregate's arguments (clang 16).
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace korvel
